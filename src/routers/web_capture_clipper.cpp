#include "routers/web_capture_clipper.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/clipper.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

Task<Response> clip_page(AppState& s, Request& req, const AuthUser& auth) {
    auto in = wc::read_clip_body(req.headers, req.body);
    co_return co_await wc::clip_page(s, auth.user.id, std::move(in));
}

Task<Response> lookup_clip_snapshot(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await wc::lookup_clip_snapshot(s, auth.user.id, req.query);
}

}  // namespace

http::Router clipper_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/clipper/clip", signed_in(state, clip_page));
    r.get("/api/clipper/snapshot-lookup", signed_in(state, lookup_clip_snapshot));
    return r;
}

}  // namespace pagelark::routers
