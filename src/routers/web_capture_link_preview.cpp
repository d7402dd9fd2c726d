#include "routers/web_capture_link_preview.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/link_preview.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

Task<Response> preview_link(AppState& s, Request& req, const AuthUser&) {
    auto url = wc::read_link_preview_body(req.headers, req.body);
    co_return co_await wc::preview_link(s, url);
}

Task<Response> get_favicon(AppState& s, Request& req) { co_return co_await wc::get_favicon(s, req.query); }

}  // namespace

http::Router link_preview_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/tools/link-preview", signed_in(state, preview_link));
    r.get("/api/tools/favicon", open(state, get_favicon));
    return r;
}

}  // namespace pagelark::routers
