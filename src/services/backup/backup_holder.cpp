// The area's holder in AppState, made here (state_holders.hpp).
#include "services/backup/backup_state.hpp"

#include "path_settings.hpp"
#include "process_settings.hpp"
#include "state_holders.hpp"

namespace pagelark::services {

Built<BackupState> build_backup_state(const Config& config) { return built<BackupState>(config.paths->data_dir); }

}  // namespace pagelark::services
