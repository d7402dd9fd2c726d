#include "routers/sharing_precheck.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/share_precheck.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::sharing;

Task<Response> precheck_share(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    co_return answer(to_py(co_await svc::precheck_share(s, auth.user.id, note_id)));
}

Task<Response> sanitize_copy_note(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    co_return answer(to_py(co_await svc::sanitize_copy_note(s, auth.user.id, note_id)), 201);
}

}  // namespace

http::Router share_precheck_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notes/{note_id}/share/precheck", signed_in(state, precheck_share));
    r.post("/api/notes/{note_id}/share/sanitize-copy", signed_in(state, sanitize_copy_note));
    return r;
}

}  // namespace pagelark::routers
