/*
 * Registers the routes for flowchart shares, which are created and looked up under a note but
 * viewed and deleted by token. A create answers 201. Viewing is open to visitors without an
 * account, so it passes the client's address where the other three routes pass user_id.
 */
#include "routers/sharing_flowchart.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/flowchart_shares.hpp"

namespace pagelark::routers {

http::Router sharing_flowchart_router(std::shared_ptr<AppState> state) {
    namespace svc = services::sharing;
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    const auto token = path_str("token");
    r.get("/api/notes/{note_id}/flowchart-share",
          signed_in(state, calls(svc::get_flowchart_share, user_id, note, query<svc::FlowchartShareQuery>, answer_json)));
    r.post("/api/notes/{note_id}/flowchart-share",
           signed_in(state, calls(svc::create_flowchart_share, user_id, note, body<svc::FlowchartShareIn>,
                                  with_status(201, answer_json))));
    r.get("/api/flowchart-shares/{token}",
          open(state, calls(svc::view_flowchart_share, client_ip(state), token, query<svc::FlowchartViewQuery>,
                            answer_json)));
    // The path holds no note id, so user_id goes along with the token to tell the service who asks
    // for the removal.
    r.del("/api/flowchart-shares/{token}", signed_in(state, calls(svc::delete_flowchart_share, user_id, token,
                                                                  answer_fixed(R"({"message":"已取消分享"})"))));
    return r;
}

}  // namespace pagelark::routers
