#include "routers/feedback.hpp"

#include "extractors/auth.hpp"
#include "process.hpp"
#include "proxy/brindle.hpp"
#include "routers/route_kit.hpp"
#include "services/feedback/brindle_push.hpp"
#include "services/feedback/feedback_records.hpp"
#include "services/feedback/feedback_service.hpp"

namespace pagelark::routers {
namespace {

namespace fb = services::feedback;

constexpr std::string_view kDeleted = R"({"message":"已删除"})";

std::int64_t path_id(const Request& req, std::string_view name) {
    return fb::path_id_or_422(req.param(name).value_or(""));
}

PyValue body_object(const Request& req) { return fb::read_feedback_json_body(req.headers, req.body); }

Task<Response> list_feedback(Process& s, Request& req, const AuthUser& auth) {
    std::optional<std::string_view> query;
    if (req.target.find('?') != std::string::npos) query = req.query;
    co_return answer_py(co_await fb::list_feedback(s, auth.caller(), query));
}

Task<Response> update_feedback_subtask(Process& s, Request& req, const AdminUser&) {
    auto in = fb::parse_feedback_subtask_update_in(body_object(req));
    auto id = path_id(req, "subtask_id");
    co_return answer_py(co_await fb::update_feedback_subtask(s, id, std::move(in)));
}

Task<Response> delete_feedback_subtask(Process& s, Request& req, const AdminUser&) {
    co_await fb::delete_feedback_subtask(s, path_id(req, "subtask_id"));
    co_return Response::json(std::string(kDeleted));
}

Task<Response> delete_feedback_ref(Process& s, Request& req, const AdminUser&) {
    co_await fb::delete_feedback_ref(s, path_id(req, "ref_id"));
    co_return Response::json(std::string(kDeleted));
}

Task<Response> get_feedback(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_id(req, "feedback_id");
    co_return answer_py(co_await fb::get_feedback(s, auth.user.id, id));
}

Task<Response> update_feedback(AppState& s, Request& req, const AdminUser& admin) {
    auto in = fb::parse_feedback_update(body_object(req));
    auto id = path_id(req, "feedback_id");
    co_return answer_py(co_await fb::update_feedback(s, admin.auth.user.id, id, std::move(in)));
}

Task<Response> delete_feedback(Process& s, Request& req, const AuthUser& auth) {
    auto id = path_id(req, "feedback_id");
    co_await fb::delete_feedback(s, auth.user, id);
    co_return Response::json(std::string(kDeleted));
}

Task<Response> toggle_feedback_like(Process& s, Request& req, const AuthUser& auth) {
    auto id = path_id(req, "feedback_id");
    co_return answer_py(co_await fb::toggle_feedback_like(s, auth.caller(), id));
}

Task<Response> merge_feedback(Process& s, Request& req, const AdminUser& admin) {
    auto id = path_id(req, "feedback_id");
    auto target_id = fb::read_merge_target_id(body_object(req));
    co_return answer_py(co_await fb::merge_feedback(s, admin.auth.user.id, id, target_id));
}

Task<Response> unmerge_feedback(Process& s, Request& req, const AdminUser& admin) {
    auto id = path_id(req, "feedback_id");
    co_return answer_py(co_await fb::unmerge_feedback(s, admin.auth.user.id, id));
}

Task<Response> add_feedback_subtask(Process& s, Request& req, const AdminUser&) {
    auto id = path_id(req, "feedback_id");
    auto content = fb::parse_feedback_subtask_create_in(body_object(req));
    co_return answer_py(co_await fb::add_feedback_subtask(s, id, std::move(content)));
}

Task<Response> add_feedback_ref(Process& s, Request& req, const AdminUser&) {
    auto id = path_id(req, "feedback_id");
    auto in = fb::parse_feedback_ref_create_in(body_object(req));
    co_return answer_py(co_await fb::add_feedback_ref(s, id, std::move(in)));
}

Task<Response> push_feedback_to_brindle(AppState& s, Request& req, const AdminUser&) {
    auto id = path_id(req, "feedback_id");
    auto read = [&s] { return proxy::brindle_token_file_path(process_of(s).config); };
    std::string token = co_await process_of(s).runtime.blocking(read);
    if (!proxy::token_header_ok(token)) token.clear();
    co_return answer_py(co_await fb::push_feedback_to_brindle(s, id, std::move(token), req.client_gone.get()));
}

}  // namespace

http::Router feedback_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/feedback", signed_in(state, list_feedback));
    r.post("/api/feedback",
           signed_in(state, calls(fb::create_feedback, user_row, request_headers, request_body, answer_py)));
    r.get("/api/feedback/stats", signed_in(state, calls(fb::feedback_stats, user_id, answer_py)));
    r.get("/api/feedback/roadmap", signed_in(state, calls(fb::feedback_roadmap, answer_py)));
    r.patch("/api/feedback/subtasks/{subtask_id}", admin(state, update_feedback_subtask));
    r.del("/api/feedback/subtasks/{subtask_id}", admin(state, delete_feedback_subtask));
    r.del("/api/feedback/refs/{ref_id}", admin(state, delete_feedback_ref));
    r.get("/api/feedback/{feedback_id}", signed_in(state, get_feedback));
    r.patch("/api/feedback/{feedback_id}", admin(state, update_feedback));
    r.del("/api/feedback/{feedback_id}", signed_in(state, delete_feedback));
    r.post("/api/feedback/{feedback_id}/like", signed_in(state, toggle_feedback_like));
    r.post("/api/feedback/{feedback_id}/merge", admin(state, merge_feedback));
    r.del("/api/feedback/{feedback_id}/merge", admin(state, unmerge_feedback));
    r.post("/api/feedback/{feedback_id}/subtasks", admin(state, add_feedback_subtask));
    r.post("/api/feedback/{feedback_id}/refs", admin(state, add_feedback_ref));
    r.post("/api/feedback/{feedback_id}/push_brindle", admin(state, push_feedback_to_brindle));
    return r;
}

}  // namespace pagelark::routers
