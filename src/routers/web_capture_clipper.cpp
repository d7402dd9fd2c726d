/*
 * Binds the clipper's two routes to services::web_capture, both behind a sign-in: a clip arrives
 * as a body and is answered 201, while the snapshot lookup takes its input from the query.
 */
#include "routers/web_capture_clipper.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/clipper.hpp"

namespace pagelark::routers {

http::Router web_capture_clipper_router(std::shared_ptr<AppState> state) {
    namespace wc = services::web_capture;
    http::Router r;
    r.post("/api/clipper/clip",
           signed_in(state, calls(wc::clip_page, user_id, py_body<wc::ClipIn>, with_status(201, answer_py))));
    r.get("/api/clipper/snapshot-lookup",
          signed_in(state, calls(wc::lookup_clip_snapshot, user_id, py_query<wc::SnapshotQuery>, answer_py)));
    return r;
}

}  // namespace pagelark::routers
