#include "routers/saver.hpp"

#include "extractors/auth.hpp"
#include "services/web_capture/saver.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace wc = services::web_capture;

Task<Response> get_saver_stats(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await wc::get_saver_stats(s, auth.user.id);
}

Task<Response> save_from_saver(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto in = wc::read_saver_note_body(req.headers, req.body);
    co_return co_await wc::save_from_saver(s, auth.user.id, std::move(in));
}

using HandlerFn = Task<Response> (*)(AppState&, Request&);
http::Handler on(const std::shared_ptr<AppState>& state, HandlerFn fn) {
    return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
}

}  // namespace

http::Router saver_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/saver/stats", on(state, get_saver_stats));
    r.post("/api/saver/notes", on(state, save_from_saver));
    return r;
}

}  // namespace pagelark::routers
