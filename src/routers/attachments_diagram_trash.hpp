#pragma once
// /api/diagram-trash: deleted flowchart and mind-map blocks and their restore.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router attachments_diagram_trash_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
