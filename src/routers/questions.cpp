#include "routers/questions.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/questions/questions.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services;

Task<Response> list_questions(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::QuestionListQuery>(req.query);
    co_return answer(to_json(co_await svc::list_questions(s, auth.user.id, std::move(query))));
}

Task<Response> create_question(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::QuestionCreateIn>(req);
    co_return answer(to_json(co_await svc::create_question(s, auth.user.id, std::move(body))), 201);
}

Task<Response> get_question_queue(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::QuestionQueueQuery>(req.query);
    co_return answer(to_json(co_await svc::get_question_queue(s, auth.user.id, std::move(query))));
}

Task<Response> get_question(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    co_return answer(to_json(co_await svc::load_question_detail(s, auth.user.id, id)));
}

Task<Response> update_question_status(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    auto body = read_json_body<svc::StatusIn>(req);
    co_return answer(to_json(co_await svc::update_question_status(s, auth.user.id, id, std::move(body))));
}

Task<Response> delete_question(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    co_await svc::delete_question(s, auth.user.id, id);
    co_return Response::json(R"({"message":"已删除"})");
}

Task<Response> add_question_step(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    auto body = read_json_body<svc::StepCreateIn>(req);
    co_return answer(to_json(co_await svc::add_question_step(s, auth.user.id, id, std::move(body))), 201);
}

Task<Response> export_question_to_note(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    co_return answer(to_json(co_await svc::export_question_to_note(s, auth.user.id, id)));
}

Task<Response> add_question_to_review(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    auto query = read_query<svc::ToCardQuery>(req.query);
    co_return answer(to_json(co_await svc::add_question_to_review(s, auth.user.id, id, std::move(query))));
}

Task<Response> review_question(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "question_id");
    auto body = read_json_body<svc::ReviewIn>(req);
    co_return answer(to_json(co_await svc::review_question(s, auth.user.id, id, std::move(body))));
}

}  // namespace

http::Router questions_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/questions", signed_in(state, list_questions));
    r.post("/api/questions", signed_in(state, create_question));
    r.get("/api/questions/queue", signed_in(state, get_question_queue));
    r.get("/api/questions/{question_id}", signed_in(state, get_question));
    r.patch("/api/questions/{question_id}", signed_in(state, update_question_status));
    r.del("/api/questions/{question_id}", signed_in(state, delete_question));
    r.post("/api/questions/{question_id}/steps", signed_in(state, add_question_step));
    r.post("/api/questions/{question_id}/to-note", signed_in(state, export_question_to_note));
    r.post("/api/questions/{question_id}/to-card", signed_in(state, add_question_to_review));
    r.post("/api/questions/{question_id}/review", signed_in(state, review_question));
    return r;
}

}  // namespace pagelark::routers
