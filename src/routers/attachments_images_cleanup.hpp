#pragma once
// /api/images/cleanup: unreferenced images of the caller into the attachment trash.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router attachments_images_cleanup_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
