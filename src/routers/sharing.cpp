/*
 * Builds the routes for note shares and the plaza by pairing each path with a service function.
 * Within calls, the service function comes first, then the sources of its arguments, then the
 * function that turns its result into a response. The sources must stand in the order the service
 * function takes them. Opening a share by its token is the one route that needs no sign-in.
 */
#include "routers/sharing.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/plaza.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_save.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::sharing;

// A note without a share is an ordinary answer here, {"shared":false}, so a client can ask about
// any of its notes without handling an error.
Response note_share_answer(const std::optional<svc::ShareOut>& share) {
    if (!share) return Response::json(R"({"shared":false})");
    return answer_json(*share);
}

// The id is an integer, so it can be joined into the JSON text without escaping: 42 ends the body
// with "note_id":42} under status 201.
Response saved_note_answer(std::int64_t note_id) {
    return Response::json(R"({"message":"已保存到我的笔记库","note_id":)" + std::to_string(note_id) + "}", 201);
}

}  // namespace

http::Router sharing_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The name given to path_id must match the placeholder in the route path; the reader is built
    // once and shared by the four share routes below.
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}/share",
          signed_in(state, calls(svc::get_note_share, user_id, note, note_share_answer)));
    r.post("/api/notes/{note_id}/share",
           signed_in(state, calls(svc::create_note_share, user_id, note, lenient_body<svc::ShareCreateIn>,
                                  with_status(201, answer_json))));
    r.patch("/api/notes/{note_id}/share", signed_in(state, calls(svc::apply_share_settings, user_id, note,
                                                                 body<svc::ShareUpdateIn>, answer_json)));
    r.del("/api/notes/{note_id}/share", signed_in(state, calls(svc::delete_note_share, user_id, note,
                                                               answer_fixed(R"({"message":"已取消分享"})"))));
    const auto token = path_str("token");
    // With no signed-in caller to name, the service gets the client's address in the place where
    // the other token routes pass user_id.
    r.get("/api/shares/{token}",
          open(state, calls(svc::view_share, client_ip(state), token, query<svc::ShareViewQuery>, answer_json)));
    r.post("/api/shares/{token}/save", signed_in(state, calls(svc::save_shared_note, user_id, token, saved_note_answer)));
    r.get("/api/plaza", signed_in(state, calls(svc::list_plaza, user_id, query<svc::PlazaQuery>, answer_json)));
    // Takes the same query record as the feed, but no user_id.
    r.get("/api/plaza/tags", signed_in(state, calls(svc::list_plaza_tags, query<svc::PlazaQuery>, answer_json)));
    r.get("/api/plaza/weekly", signed_in(state, calls(svc::list_published_digests, answer_json)));
    r.get("/api/plaza/activities", signed_in(state, calls(svc::list_published_activities, answer_json)));
    r.get("/api/plaza/rankings",
          signed_in(state, calls(svc::get_plaza_rankings, query<svc::RankingsQuery>, answer_json)));
    r.post("/api/plaza/{token}/report",
           signed_in(state, calls(svc::report_share, user_id, token, body<svc::ReportIn>,
                                  with_status(201, answer_fixed(R"({"message":"举报已提交，感谢你帮助维护社区环境"})")))));
    r.post("/api/plaza/{token}/like", signed_in(state, calls(svc::toggle_share_like, user_id, token, answer_json)));
    const auto user = path_id<UserId>("user_id");
    r.get("/api/plaza/users/{user_id}", signed_in(state, calls(svc::get_plaza_user, user_id, user, answer_json)));
    r.get("/api/plaza/users/{user_id}/notes",
          signed_in(state, calls(svc::list_plaza_user_notes, user_id, user, query<svc::PlazaQuery>, answer_json)));
    r.post("/api/plaza/users/{user_id}/follow",
           signed_in(state, calls(svc::toggle_follow, user_id, user, answer_json)));
    // Followers and following share one service function; the fixed FollowKind picks the direction
    // and must stay last among the arguments, after the page query.
    r.get("/api/plaza/users/{user_id}/followers",
          signed_in(state, calls(svc::list_follow_users, user_id, user, query<svc::PageQuery>,
                                 fixed(svc::FollowKind::Followers), answer_json)));
    r.get("/api/plaza/users/{user_id}/following",
          signed_in(state, calls(svc::list_follow_users, user_id, user, query<svc::PageQuery>,
                                 fixed(svc::FollowKind::Following), answer_json)));
    return r;
}

}  // namespace pagelark::routers
