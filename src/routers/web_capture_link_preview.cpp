#include "routers/web_capture_link_preview.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/link_preview.hpp"
#include "state.hpp"

namespace pagelark::routers {

namespace {

namespace wc = services::web_capture;

Task<Response> favicon(AppState& s, Request& req) {
    co_return co_await wc::get_favicon(s, req.query, extractors::client_ip_text(s, req));
}

}  // namespace

http::Router web_capture_link_preview_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/tools/link-preview",
           signed_in(state, calls(wc::preview_link, user_id, body_read_by(wc::read_link_preview_body), answer_given)));
    r.get("/api/tools/favicon", open(state, favicon));
    return r;
}

}  // namespace pagelark::routers
