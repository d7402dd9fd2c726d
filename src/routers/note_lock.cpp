#include "routers/note_lock.hpp"

#include "core/record_fields.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/note_lock/note_lock.hpp"

namespace pagelark::routers {
namespace {

Response enabled(bool on) { return Response::json(on ? R"({"enabled":true})" : R"({"enabled":false})"); }

Task<Response> set_note_lock(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::NoteLockSetIn>(req);
    co_await services::set_note_lock(s, auth.caller(), std::move(in.password), std::move(in.old_password));
    co_return enabled(true);
}

Task<Response> verify_note_lock(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::NoteLockVerifyIn>(req);
    co_await services::verify_note_lock(s, auth.caller(), std::move(in.password));
    co_return Response::json(R"({"ok":true})");
}

Task<Response> disable_note_lock(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::NoteLockVerifyIn>(req);
    co_await services::disable_note_lock(s, auth.caller(), std::move(in.password));
    co_return enabled(false);
}

}  // namespace

http::Router note_lock_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/note-lock", signed_in(state, calls(services::note_lock_enabled, user_id, enabled)));
    r.put("/api/note-lock", signed_in(state, set_note_lock));
    r.post("/api/note-lock/verify", signed_in(state, verify_note_lock));
    r.post("/api/note-lock/disable", signed_in(state, disable_note_lock));
    return r;
}

}  // namespace pagelark::routers
