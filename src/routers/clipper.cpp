/*
 * Answers the web clipper's two routes by resolving the signed-in user and handing the request's
 * parts to the web-capture service, which produces the whole response.
 */
#include "routers/clipper.hpp"

#include "extractors/auth.hpp"
#include "services/web_capture/clipper.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

Task<Response> clip_page(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    // The body is decoded after the user is known, so a caller who is not signed in is turned away
    // first.
    auto in = wc::read_clip_body(req.headers, req.body);
    co_return co_await wc::clip_page(s, auth.user.id, std::move(in));
}

Task<Response> lookup_clip_snapshot(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await wc::lookup_clip_snapshot(s, auth.user.id, req.query);
}

using HandlerFn = Task<Response> (*)(AppState&, Request&);
http::Handler on(const std::shared_ptr<AppState>& state, HandlerFn fn) {
    // Each route holds its own shared pointer, so the reference given to the coroutine stays valid
    // while the handler lives.
    return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
}

}  // namespace

http::Router clipper_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/clipper/clip", on(state, clip_page));
    r.get("/api/clipper/snapshot-lookup", on(state, lookup_clip_snapshot));
    return r;
}

}  // namespace pagelark::routers
