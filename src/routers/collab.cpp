#include "routers/collab.hpp"

#include "core/query.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/websocket.hpp"
#include "routers/route_kit.hpp"
#include "services/collab/collab_session.hpp"
#include "services/collab/collaborators.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

Task<Response> invite_collaborator(Process& s, Request& req, const AuthUser& auth) {
    auto note = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<svc::InviteIn>(req);
    auto out = co_await svc::invite_collaborator(s, user_id(req, auth), note, std::move(in.identifier),
                                                 std::move(in.permission));
    co_return answer_py(out, 201);
}

Task<Response> update_collaborator_permission(Process& s, Request& req, const AuthUser& auth) {
    auto note = path_id<NoteId>("note_id")(req);
    auto member = path_id<UserId>("user_id")(req);
    auto in = read_json_body<svc::PermUpdateIn>(req);
    auto out =
        co_await svc::update_collaborator_permission(s, user_id(req, auth), note, member, std::move(in.permission));
    co_return answer_py(out);
}

Task<Response> remove_collaborator(Process& s, Request& req, const AuthUser& auth) {
    auto note = path_id<NoteId>("note_id")(req);
    auto member = path_id<UserId>("user_id")(req);
    const CallerId caller = user_id(req, auth);
    co_await svc::remove_collaborator(s, caller, note, member);
    co_return Response::json(member.value == caller.value ? R"({"message":"已退出协作"})"
                                                          : R"({"message":"已移除协作成员"})");
}

Task<Response> get_invite_link(Process& s, Request& req, const AuthUser& auth) {
    auto note = path_id<NoteId>("note_id")(req);
    auto link = co_await svc::get_invite_link(s, user_id(req, auth), note);
    if (!link) co_return Response::json("null");
    co_return answer_json(*link);
}

Task<Response> create_invite_link(Process& s, Request& req, const AuthUser& auth) {
    auto note = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<svc::InviteLinkIn>(req);
    auto link = co_await svc::create_invite_link(s, user_id(req, auth), note, std::move(in.permission),
                                                 in.expires_in_hours);
    co_return answer_json(link, 201);
}

Task<Response> list_shared_with_me(Process& s, Request& req, const AuthUser& auth) {
    auto q = read_query<svc::SharedWithMeQuery>(req.query);
    co_return answer_json(co_await svc::list_shared_with_me(s, user_id(req, auth), std::move(q.q)));
}

// Checks run before the upgrade; a refusal is a close code right after it.
template <class Id>
OpenSharedFn ws_entry(std::string_view param, Task<svc::CollabAdmission> (*admit)(AppState&, Id, std::string_view)) {
    return [param = std::string(param), admit](const StatePtr& state, Request& req) -> Task<Response> {
        const Id id = path_id<Id>(param)(req);
        auto q = read_query<svc::CollabWsQuery>(req.query);
        if (!http::is_websocket_upgrade(req)) co_return Response::text("Expected a WebSocket upgrade request", 400);
        std::string token = q.token.value_or("");
        auto admission = co_await admit(*state, id, token);
        Response res = Response::empty(101);
        // One user's sockets are bounded together, past it refused as a full room is.
        if (admission.close_code == 0) {
            res.websocket_owner.user = admission.user.caller.value;
            res.websocket_owner.refusal_code = 4429;
        } else {
            res.websocket_owner.counted = false;
        }
        res.websocket = [state, admission = std::move(admission)](std::shared_ptr<http::WebSocket> ws) -> Task<void> {
            return svc::run_collab_ws(process_of(*state), std::move(ws), admission);
        };
        co_return res;
    };
}

}  // namespace

http::Router collab_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notes/{note_id}/collaborators",
          signed_in(state, calls(svc::list_collaborators, user_id, path_id<NoteId>("note_id"), answer_json)));
    r.post("/api/notes/{note_id}/collaborators", signed_in(state, invite_collaborator));
    r.patch("/api/notes/{note_id}/collaborators/{user_id}", signed_in(state, update_collaborator_permission));
    r.del("/api/notes/{note_id}/collaborators/{user_id}", signed_in(state, remove_collaborator));
    r.get("/api/notes/{note_id}/collab-invite-link", signed_in(state, get_invite_link));
    r.post("/api/notes/{note_id}/collab-invite-link", signed_in(state, create_invite_link));
    r.del("/api/notes/{note_id}/collab-invite-link",
          signed_in(state, calls(svc::revoke_invite_link, user_id, path_id<NoteId>("note_id"),
                                 answer_fixed(R"({"message":"已撤销邀请链接"})"))));
    r.get("/api/collab/shared-with-me", signed_in(state, list_shared_with_me));
    r.get("/api/collab/my-shared", signed_in(state, calls(svc::list_my_shared_notes, user_id, answer_json)));
    r.get("/api/collab/online", signed_in(state, calls(svc::list_online_collaborators, user_id, answer_json)));
    r.get("/api/collab/invite/{token}", open(state, calls(svc::get_invite_info, path_str("token"), answer_json)));
    r.post("/api/collab/invite/{token}/join",
           signed_in(state, calls(svc::join_by_invite, user_row, path_str("token"), answer_json)));
    return r;
}

http::Router collab_ws_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/ws/notes/{note_id}/collab", open(state, ws_entry("note_id", svc::admit_note_collab)));
    r.get("/api/ws/canvas/{category_id}/collab", open(state, ws_entry("category_id", svc::admit_canvas_collab)));
    return r;
}

}  // namespace pagelark::routers
