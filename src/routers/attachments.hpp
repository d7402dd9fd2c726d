#pragma once
// The attachment library: usage, orphan clean-up and the attachment trash
// under /api/attachments/.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router attachments_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
