// The holder in the process state, made here (process.hpp).
#include "services/collab/collab_hub.hpp"

#include "process.hpp"

namespace pagelark::services {

Built<CollabHub> build_collab_hub() { return built<CollabHub>(); }

}  // namespace pagelark::services
