// The area's holder in AppState, made here (state_holders.hpp).
#include "services/collab/collab_hub.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<CollabHub> build_collab_hub() { return built<CollabHub>(); }

}  // namespace pagelark::services
