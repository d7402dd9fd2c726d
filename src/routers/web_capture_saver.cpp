#include "routers/web_capture_saver.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/saver.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

Task<Response> get_saver_stats(AppState& s, Request&, const AuthUser& auth) {
    co_return co_await wc::get_saver_stats(s, auth.user.id);
}

Task<Response> save_from_saver(AppState& s, Request& req, const AuthUser& auth) {
    auto in = wc::read_saver_note_body(req.headers, req.body);
    co_return co_await wc::save_from_saver(s, auth.user.id, std::move(in));
}

}  // namespace

http::Router saver_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/saver/stats", signed_in(state, get_saver_stats));
    r.post("/api/saver/notes", signed_in(state, save_from_saver));
    return r;
}

}  // namespace pagelark::routers
