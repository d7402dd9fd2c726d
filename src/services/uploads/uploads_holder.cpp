// The area's holder in AppState, made here (state_holders.hpp).
#include "services/uploads/uploads_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<UploadsState> build_uploads_state() { return built<UploadsState>(); }

}  // namespace pagelark::services
