#include "routers/attachments_images_cleanup.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/attachments/library.hpp"

namespace pagelark::routers {

http::Router attachments_images_cleanup_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    const auto cleanup = calls(svc::cleanup_unused_images, user_id, py_query<svc::ImagesCleanupQuery>, answer_py);
    http::Router r;
    r.get("/api/images/cleanup", signed_in(state, cleanup));
    r.post("/api/images/cleanup", signed_in(state, cleanup));
    return r;
}

}  // namespace pagelark::routers
