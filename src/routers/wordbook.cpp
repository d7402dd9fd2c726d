#include "routers/wordbook.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/wordbook/words.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::wordbook;

Response deleted() { return Response::json(R"({"message":"删除成功"})"); }

Task<Response> list_words(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::WordListQuery>(req.query);
    auto list = co_await svc::list_words(s, auth.user.id, std::move(query));
    auto res = answer(list.cards);
    res.headers.set("x-total-count", std::to_string(list.total));
    co_return res;
}

Task<Response> create_word(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::WordCreateIn>(req);
    auto made = co_await svc::create_word(s, auth.user.id, std::move(body));
    co_return answer(made.card, made.created ? 201 : 200);
}

Task<Response> update_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    auto body = read_json_body<svc::WordUpdateIn>(req);
    co_return answer(co_await svc::update_word(s, auth.user.id, id, std::move(body)));
}

Task<Response> delete_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    co_await svc::delete_word(s, auth.user.id, id);
    co_return deleted();
}

Task<Response> review_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    auto body = read_json_body<svc::ReviewIn>(req);
    co_return answer(to_json(co_await svc::review_word(s, auth.user.id, id, std::move(body))));
}

Task<Response> undo_word_review(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    auto body = read_json_body<svc::ReviewUndoIn>(req);
    co_return answer(to_json(co_await svc::undo_word_review(s, auth.user.id, id, std::move(body))));
}

Task<Response> postpone_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    auto body = read_json_body<svc::PostponeIn>(req);
    co_return answer(co_await svc::postpone_word(s, auth.user.id, id, std::move(body)));
}

Task<Response> suspend_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    co_return answer(co_await svc::suspend_word(s, auth.user.id, id));
}

Task<Response> resume_word(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "word_id");
    co_return answer(co_await svc::resume_word(s, auth.user.id, id));
}

Task<Response> get_word_queue(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::QueueQuery>(req.query);
    co_return answer(to_json(co_await svc::build_word_queue(s, auth.user.id, std::move(query))));
}

Task<Response> get_word_stats(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::StatsQuery>(req.query);
    co_return answer(to_json(co_await svc::compute_word_stats(s, auth.user.id, std::move(query))));
}

Task<Response> batch_add_words(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::BatchAddIn>(req);
    co_return answer(to_json(co_await svc::batch_add_words(s, auth.user.id, std::move(body))));
}

Task<Response> batch_update_words(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::BatchUpdateIn>(req);
    co_return answer(to_json(co_await svc::run_word_batch_update(s, auth.user.id, std::move(body))));
}

Task<Response> list_word_groups(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(co_await svc::list_word_groups(s, auth.user.id));
}

Task<Response> create_word_group(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::GroupCreateIn>(req);
    co_return answer(co_await svc::create_word_group(s, auth.user.id, std::move(body)), 201);
}

Task<Response> delete_word_group(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "group_id");
    co_await svc::delete_word_group(s, auth.user.id, id);
    co_return deleted();
}

}  // namespace

http::Router word_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/words", signed_in(state, list_words));
    r.post("/api/words", signed_in(state, create_word));
    r.put("/api/words/{word_id}", signed_in(state, update_word));
    r.del("/api/words/{word_id}", signed_in(state, delete_word));
    // The other methods of a card's path belong to the Python back end.
    r.any("/api/words/{word_id}", proxy::forward_to_python_fallback(state), proxy::relay_route_options());
    r.post("/api/words/{word_id}/review", signed_in(state, review_word));
    r.post("/api/words/{word_id}/review/undo", signed_in(state, undo_word_review));
    r.post("/api/words/{word_id}/postpone", signed_in(state, postpone_word));
    r.post("/api/words/{word_id}/suspend", signed_in(state, suspend_word));
    r.post("/api/words/{word_id}/resume", signed_in(state, resume_word));
    r.get("/api/words/queue", signed_in(state, get_word_queue));
    r.get("/api/words/stats", signed_in(state, get_word_stats));
    r.post("/api/words/batch", signed_in(state, batch_add_words));
    r.post("/api/words/batch-update", signed_in(state, batch_update_words));
    r.get("/api/words/groups", signed_in(state, list_word_groups));
    r.post("/api/words/groups", signed_in(state, create_word_group));
    r.del("/api/words/groups/{group_id}", signed_in(state, delete_word_group));
    return r;
}

}  // namespace pagelark::routers
