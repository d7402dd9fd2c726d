// The area's holder in AppState, made here (state_holders.hpp).
#include "services/version_backups/version_backups_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<VersionBackupsState> build_version_backups_state() { return built<VersionBackupsState>(); }

}  // namespace pagelark::services
