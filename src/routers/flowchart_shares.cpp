/*
 * Handles flowchart share links: a signed-in user gets, creates or deletes them, and a visitor
 * views one by its token. The handlers that need a user resolve it before they touch the path or
 * the body, and pass its id to the service. Viewing asks for no sign-in and passes the client's
 * address instead. Get and create start from a note id, view and delete from the share token.
 */
#include "routers/flowchart_shares.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/notes.hpp"
#include "services/sharing/flowchart_shares.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::sharing;

Response json(const boost::json::value& v, int status = 200) { return Response::json(json::write_sorted(v), status); }

// A missing parameter becomes an empty string, and the copy owns its text, so it stays valid
// across the awaits that follow.
std::string path_text(const Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

Task<Response> get_flowchart_share(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto query = read_query<svc::FlowchartShareQuery>(req.query);
    co_return json(co_await svc::get_flowchart_share(s, auth.user.id, note_id, std::move(query)));
}

Task<Response> create_flowchart_share(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::FlowchartShareIn>(req);
    co_return json(co_await svc::create_flowchart_share(s, auth.user.id, note_id, std::move(body)), 201);
}

Task<Response> view_flowchart_share(AppState& s, Request& req) {
    auto token = path_text(req, "token");
    auto ip = extractors::client_ip_text(s, req);
    auto query = read_query<svc::FlowchartViewQuery>(req.query);
    // An absent preview parameter is passed on as false, so a preview has to be asked for.
    co_return json(co_await svc::view_flowchart_share(s, ip, token, query.preview.value_or(false)));
}

Task<Response> delete_flowchart_share(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto token = path_text(req, "token");
    // Awaited for its effect alone: a failure leaves as an exception, so the message below is sent
    // after a normal return.
    co_await svc::delete_flowchart_share(s, auth.user.id, token);
    co_return Response::json(R"({"message":"已取消分享"})");
}

}  // namespace

http::Router flowchart_shares_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // Each handler needs its own copy of the shared pointer, since bind and the parameter it
    // copied from both end with this call.
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/notes/{note_id}/flowchart-share", bind(&get_flowchart_share));
    r.post("/api/notes/{note_id}/flowchart-share", bind(&create_flowchart_share));
    r.get("/api/flowchart-shares/{token}", bind(&view_flowchart_share));
    r.del("/api/flowchart-shares/{token}", bind(&delete_flowchart_share));
    return r;
}

}  // namespace pagelark::routers
