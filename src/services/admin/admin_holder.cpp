// The area's holder in AppState, made here (state_holders.hpp).
#include "services/admin/admin_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<AdminState> build_admin_state(const Config& config) { return built<AdminState>(config); }

}  // namespace pagelark::services
