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

Task<Response> get_note_share(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    const CallerId caller = auth.caller();
    auto note = co_await svc::require_owned_note(s, caller, note_id);
    auto share = co_await svc::fetch_note_share(s, caller, note_id);
    if (!share) co_return Response::json(R"({"shared":false})");
    co_return answer_json(svc::share_out(*share, note));
}

Task<Response> create_note_share(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    // A body that is missing, not JSON or of another shape means no pictures.
    std::optional<PyValue> prerendered;
    auto body = decode_json_body<svc::ShareCreateIn>(req.headers, req.body);
    if (auto* in = std::get_if<svc::ShareCreateIn>(&body)) prerendered = std::move(in->prerendered);
    co_return answer_json(co_await svc::create_note_share(s, auth.caller(), note_id, std::move(prerendered)), 201);
}

Task<Response> view_share(Process& s, Request& req) {
    auto ip = extractors::client_ip_text(s, req);
    auto token = path_text(req, "token");
    auto query = read_query<svc::ShareViewQuery>(req.query);
    co_return answer_json(co_await svc::view_share(s, ip, token, query.preview.value_or(false)));
}

Task<Response> save_shared_note(Process& s, Request& req, const AuthUser& auth) {
    auto token = path_text(req, "token");
    auto note_id = co_await svc::save_shared_note(s, auth.caller(), token);
    co_return Response::json(R"({"message":"已保存到我的笔记库","note_id":)" + std::to_string(note_id) + "}", 201);
}

Task<Response> report_share(Process& s, Request& req, const AuthUser& auth) {
    auto token = path_text(req, "token");
    auto body = read_json_body<svc::ReportIn>(req);
    co_await svc::report_share(s, auth.caller(), token, std::move(body));
    co_return Response::json(R"({"message":"举报已提交，感谢你帮助维护社区环境"})", 201);
}

Task<Response> toggle_share_like(Process& s, Request& req, const AuthUser& auth) {
    auto token = path_text(req, "token");
    co_return answer_json(co_await svc::toggle_share_like(s, auth.caller(), token));
}

}  // namespace

http::Router sharing_router(std::shared_ptr<AppState> state) {
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}/share", signed_in(state, get_note_share));
    r.post("/api/notes/{note_id}/share", signed_in(state, create_note_share));
    r.patch("/api/notes/{note_id}/share", signed_in(state, calls(svc::apply_share_settings, user_id, note,
                                                                 body<svc::ShareUpdateIn>, answer_json)));
    r.del("/api/notes/{note_id}/share", signed_in(state, calls(svc::delete_note_share, user_id, note,
                                                               answer_fixed(R"({"message":"已取消分享"})"))));
    r.get("/api/shares/{token}", open(state, view_share));
    r.post("/api/shares/{token}/save", signed_in(state, save_shared_note));
    r.get("/api/plaza", signed_in(state, calls(svc::list_plaza, user_id, query<svc::PlazaQuery>, answer_json)));
    r.get("/api/plaza/tags", signed_in(state, calls(svc::list_plaza_tags, query<svc::PlazaQuery>, answer_json)));
    r.get("/api/plaza/weekly", signed_in(state, calls(svc::list_published_digests, answer_json)));
    r.get("/api/plaza/activities", signed_in(state, calls(svc::list_published_activities, answer_json)));
    r.get("/api/plaza/rankings",
          signed_in(state, calls(svc::get_plaza_rankings, query<svc::RankingsQuery>, answer_json)));
    r.post("/api/plaza/{token}/report", signed_in(state, report_share));
    r.post("/api/plaza/{token}/like", signed_in(state, toggle_share_like));
    const auto user = path_id<UserId>("user_id");
    r.get("/api/plaza/users/{user_id}", signed_in(state, calls(svc::get_plaza_user, user_id, user, answer_json)));
    r.get("/api/plaza/users/{user_id}/notes",
          signed_in(state, calls(svc::list_plaza_user_notes, user_id, user, query<svc::PlazaQuery>, answer_json)));
    r.post("/api/plaza/users/{user_id}/follow",
           signed_in(state, calls(svc::toggle_follow, user_id, user, answer_json)));
    r.get("/api/plaza/users/{user_id}/followers",
          signed_in(state, calls(svc::list_follow_users, user_id, user, query<svc::PageQuery>,
                                 fixed(svc::FollowKind::Followers), answer_json)));
    r.get("/api/plaza/users/{user_id}/following",
          signed_in(state, calls(svc::list_follow_users, user_id, user, query<svc::PageQuery>,
                                 fixed(svc::FollowKind::Following), answer_json)));
    return r;
}

}  // namespace pagelark::routers
