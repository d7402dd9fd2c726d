#pragma once
// /api/images (list, one-shot upload, delete) and /api/uploads/passport,
// the cookie that lets the browser load the caller's files under /uploads/.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router uploads_images_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
