// The area's holder in AppState, made here (state_holders.hpp).
#include "services/server_backup/server_backup_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services::server_backup {

Built<ServerBackupState> build_server_backup_state() { return built<ServerBackupState>(); }

}  // namespace pagelark::services::server_backup
