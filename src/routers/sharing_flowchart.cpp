#include "routers/sharing_flowchart.hpp"

#include <boost/json/value.hpp>

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/flowchart_shares.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::sharing;

Task<Response> view_flowchart_share(Process& s, Request& req) {
    auto token = path_text(req, "token");
    auto ip = extractors::client_ip_text(s, req);
    auto query = read_query<svc::FlowchartViewQuery>(req.query);
    co_return answer_json(co_await svc::view_flowchart_share(s, ip, token, query.preview.value_or(false)));
}

Task<Response> delete_flowchart_share(Process& s, Request& req, const AuthUser& auth) {
    auto token = path_text(req, "token");
    co_await svc::delete_flowchart_share(s, auth.caller(), token);
    co_return Response::json(R"({"message":"已取消分享"})");
}

}  // namespace

http::Router sharing_flowchart_router(std::shared_ptr<AppState> state) {
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}/flowchart-share",
          signed_in(state, calls(svc::get_flowchart_share, user_id, note, query<svc::FlowchartShareQuery>, answer_json)));
    r.post("/api/notes/{note_id}/flowchart-share",
           signed_in(state, calls(svc::create_flowchart_share, user_id, note, body<svc::FlowchartShareIn>,
                                  with_status(201, answer_json))));
    r.get("/api/flowchart-shares/{token}", open(state, view_flowchart_share));
    r.del("/api/flowchart-shares/{token}", signed_in(state, delete_flowchart_share));
    return r;
}

}  // namespace pagelark::routers
