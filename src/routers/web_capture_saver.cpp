/*
 * Binds the page saver's two routes to services::web_capture, both behind a sign-in: the
 * statistics need only the user's id, and a saved note is answered 201.
 */
#include "routers/web_capture_saver.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/saver.hpp"

namespace pagelark::routers {

http::Router web_capture_saver_router(std::shared_ptr<AppState> state) {
    namespace wc = services::web_capture;
    http::Router r;
    r.get("/api/saver/stats", signed_in(state, calls(wc::get_saver_stats, user_id, answer_py)));
    r.post("/api/saver/notes",
           signed_in(state, calls(wc::save_from_saver, user_id, py_body<wc::SaverNoteIn>, with_status(201, answer_py))));
    return r;
}

}  // namespace pagelark::routers
