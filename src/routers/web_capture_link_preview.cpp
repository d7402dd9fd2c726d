#include "routers/web_capture_link_preview.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/link_preview.hpp"
#include "state.hpp"

namespace pagelark::routers {

http::Router web_capture_link_preview_router(std::shared_ptr<AppState> state) {
    namespace wc = services::web_capture;
    http::Router r;
    r.post("/api/tools/link-preview",
           signed_in(state, calls(wc::preview_link, body_read_by(wc::read_link_preview_body), answer_given)));
    r.get("/api/tools/favicon", open(state, calls(wc::get_favicon, query_text, answer_given)));
    return r;
}

}  // namespace pagelark::routers
