#include "routers/sharing_flowchart.hpp"

#include <boost/json/value.hpp>

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/flowchart_shares.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::sharing;

Task<Response> get_flowchart_share(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto query = read_query<svc::FlowchartShareQuery>(req.query);
    co_return answer(to_json(co_await svc::get_flowchart_share(s, auth.user.id, note_id, std::move(query))));
}

Task<Response> create_flowchart_share(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::FlowchartShareIn>(req);
    co_return answer(to_json(co_await svc::create_flowchart_share(s, auth.user.id, note_id, std::move(body))), 201);
}

Task<Response> view_flowchart_share(AppState& s, Request& req) {
    auto token = path_text(req, "token");
    auto ip = extractors::client_ip_text(s, req);
    auto query = read_query<svc::FlowchartViewQuery>(req.query);
    co_return answer(to_json(co_await svc::view_flowchart_share(s, ip, token, query.preview.value_or(false))));
}

Task<Response> delete_flowchart_share(AppState& s, Request& req, const AuthUser& auth) {
    auto token = path_text(req, "token");
    co_await svc::delete_flowchart_share(s, auth.user.id, token);
    co_return Response::json(R"({"message":"已取消分享"})");
}

}  // namespace

http::Router flowchart_shares_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notes/{note_id}/flowchart-share", signed_in(state, get_flowchart_share));
    r.post("/api/notes/{note_id}/flowchart-share", signed_in(state, create_flowchart_share));
    r.get("/api/flowchart-shares/{token}", open(state, view_flowchart_share));
    r.del("/api/flowchart-shares/{token}", signed_in(state, delete_flowchart_share));
    return r;
}

}  // namespace pagelark::routers
