/*
 * Binds the collaboration services to two routers, one for plain HTTP and one for WebSockets. The
 * HTTP routes are declarative: calls takes the listed input readers, the service function and the
 * form of the answer. The sockets go through ws_entry, which puts the query's token to an
 * admission check. Admitted and refused sockets both end up in run_collab_ws, which gets the
 * admission and with it the close code.
 */
#include "routers/collab.hpp"

#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "http/websocket.hpp"
#include "routers/route_kit.hpp"
#include "services/collab/collab_session.hpp"
#include "services/collab/collaborators.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// Hand-written: the route answers a WebSocket upgrade. Checks run before
// the upgrade; a refusal is a close code right after it.
template <class Id>
OpenSharedFn ws_entry(std::string_view param, Task<svc::CollabAdmission> (*admit)(AppState&, Id, std::string_view)) {
    return [param = std::string(param), admit](const StatePtr& state, Request& req) -> Task<Response> {
        // The id and the query are read before the upgrade test, so a malformed id is refused as
        // such even on a plain GET.
        const Id id = path_id<Id>(param)(req);
        auto q = read_query<svc::CollabWsQuery>(req.query);
        if (!http::is_websocket_upgrade(req)) co_return Response::text("Expected a WebSocket upgrade request", 400);
        // A missing token is passed on as an empty one, which leaves the decision to admit.
        std::string token = q.token.value_or("");
        auto admission = co_await admit(*state, id, token);
        // A refused socket gets 101 too: a page in a browser cannot read the HTTP status of a
        // failed handshake, but it can read a close code.
        Response res = Response::empty(101);
        // One user's sockets are bounded together, past it refused as a full room is.
        if (admission.close_code == 0) {
            // These fields are read before admission is moved into the socket closure below; after
            // the move they could not be relied on.
            res.websocket_owner.user = admission.user.caller.value;
            res.websocket_owner.refusal_code = 4429;
        } else {
            // A refused socket is about to be closed, so it takes up none of the user's allowance.
            res.websocket_owner.counted = false;
        }
        // The connection outlives the call: it holds the state by a shared pointer.
        res.websocket = [process = shared_process(state),
                         admission = std::move(admission)](std::shared_ptr<http::WebSocket> ws) -> Task<void> {
            return svc::run_collab_ws(*process, std::move(ws), admission);
        };
        co_return res;
    };
}

}  // namespace

http::Router collab_router(std::shared_ptr<AppState> state) {
    // The names must match the placeholders in the patterns below, because the values are looked
    // up by name.
    const auto note = path_id<NoteId>("note_id");
    const auto member = path_id<UserId>("user_id");
    http::Router r;
    r.get("/api/notes/{note_id}/collaborators",
          signed_in(state, calls(svc::list_collaborators, user_id, note, answer_json)));
    r.post("/api/notes/{note_id}/collaborators",
           signed_in(state, calls(svc::invite_collaborator, user_id, note, body<svc::InviteIn>, runs_to_its_end,
                                  with_status(201, answer_py))));
    r.patch("/api/notes/{note_id}/collaborators/{user_id}",
            signed_in(state, calls(svc::update_collaborator_permission, user_id, note, member,
                                   body<svc::PermUpdateIn>, answer_py)));
    r.del("/api/notes/{note_id}/collaborators/{user_id}",
          signed_in(state, calls(svc::remove_collaborator, user_id, note, member, answer_json)));
    r.get("/api/notes/{note_id}/collab-invite-link",
          signed_in(state, calls(svc::get_invite_link, user_id, note, answer_json)));
    r.post("/api/notes/{note_id}/collab-invite-link",
           signed_in(state, calls(svc::create_invite_link, user_id, note, body<svc::InviteLinkIn>,
                                  with_status(201, answer_json))));
    r.del("/api/notes/{note_id}/collab-invite-link",
          signed_in(state, calls(svc::revoke_invite_link, user_id, note, answer_fixed(R"({"message":"已撤销邀请链接"})"))));
    r.get("/api/collab/shared-with-me",
          signed_in(state, calls(svc::list_shared_with_me, user_id, query<svc::SharedWithMeQuery>, answer_json)));
    r.get("/api/collab/my-shared", signed_in(state, calls(svc::list_my_shared_notes, user_id, answer_json)));
    r.get("/api/collab/online", signed_in(state, calls(svc::list_online_collaborators, user_id, answer_json)));
    // Uses open, not signed_in, so the holder of a link can see the invitation before signing in;
    // joining, below, does need a user.
    r.get("/api/collab/invite/{token}", open(state, calls(svc::get_invite_info, path_str("token"), answer_json)));
    r.post("/api/collab/invite/{token}/join",
           signed_in(state, calls(svc::join_by_invite, user_id, user_row, path_str("token"), runs_to_its_end, answer_json)));
    return r;
}

http::Router collab_ws_router(std::shared_ptr<AppState> state) {
    // The socket's token rides in the query: its user owns the check's reads.
    http::RouteOptions by_query;
    // The lambda keeps its own shared pointer, since the options go with both routes and are used
    // after this function has returned.
    by_query.token_user = [state](const Request& req) { return extractors::query_token_user(*state, req); };
    http::Router r;
    r.get("/api/ws/notes/{note_id}/collab", open(state, ws_entry("note_id", svc::admit_note_collab)), by_query);
    r.get("/api/ws/canvas/{category_id}/collab", open(state, ws_entry("category_id", svc::admit_canvas_collab)),
          by_query);
    return r;
}

}  // namespace pagelark::routers
