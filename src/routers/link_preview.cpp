/*
 * Binds the link-preview and favicon routes to the web-capture service, which does the fetching
 * and builds both answers.
 */
#include "routers/link_preview.hpp"

#include "extractors/auth.hpp"
#include "services/web_capture/link_preview.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

// The user is not used further; signing in comes first so that a refusal there precedes reading
// the body.
Task<Response> preview_link(AppState& s, Request& req) {
    co_await extractors::extract_auth_user(s, req);
    auto url = wc::read_link_preview_body(req.headers, req.body);
    co_return co_await wc::preview_link(s, url);
}

Task<Response> get_favicon(AppState& s, Request& req) { co_return co_await wc::get_favicon(s, req.query); }

using HandlerFn = Task<Response> (*)(AppState&, Request&);
// The task refers to the state and the request without owning them; the handler's shared_ptr keeps
// the state alive.
http::Handler on(const std::shared_ptr<AppState>& state, HandlerFn fn) {
    return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
}

}  // namespace

http::Router link_preview_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/tools/link-preview", on(state, preview_link));
    r.get("/api/tools/favicon", on(state, get_favicon));
    return r;
}

}  // namespace pagelark::routers
