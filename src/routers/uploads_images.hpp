#pragma once
// /api/images (list, one-shot upload, delete) and /api/uploads/passport,
// the cookie that lets the browser load the caller's files under /uploads/.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router images_router(std::shared_ptr<AppState> state);
http::Router upload_passport_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
