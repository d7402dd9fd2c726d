#include "routers/reading.hpp"

#include <boost/json/value.hpp>

#include "core/record_json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/quote_topics/quote_topics.hpp"
#include "services/reading/reading.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::reading;

Task<Response> list_reading_status(AppState& s, Request&, const AuthUser& auth) {
    co_return no_store(answer(to_json(co_await svc::list_reading_status(s, auth.user.id))));
}

Task<Response> put_reading_status(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::StatusIn>(req);
    co_return answer(to_json(co_await svc::put_reading_status(s, auth.user.id, note_id, std::move(body))));
}

Task<Response> list_reading_quotes(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::NoteIdQuery>(req.query);
    co_return no_store(answer(to_json(co_await svc::list_reading_quotes(s, auth.user.id, query))));
}

Task<Response> get_reading_annual(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::YearQuery>(req.query);
    co_return answer(to_json(co_await svc::get_reading_annual(s, auth.user.id, query)));
}

Task<Response> list_reading_completions(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::NoteIdQuery>(req.query);
    co_return answer(to_json(co_await svc::list_reading_completions(s, auth.user.id, query)));
}

Task<Response> list_reading_wrapups(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::LimitNoteIdQuery>(req.query);
    co_return answer(to_json(co_await svc::list_reading_wrapups(s, auth.user.id, query)));
}

Task<Response> post_reading_wrapup(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::LimitNoteIdQuery>(req.query);
    auto body = read_json_body<svc::WrapupIn>(req);
    co_return answer(to_json(co_await svc::post_reading_wrapup(s, auth.user.id, query, std::move(body))));
}

Task<Response> get_reading_plan(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    co_return answer(to_json(co_await svc::get_reading_plan(s, auth.user.id, note_id)));
}

Task<Response> put_reading_plan(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::PlanIn>(req);
    co_return answer(to_json(co_await svc::put_reading_plan(s, auth.user.id, note_id, std::move(body))));
}

Task<Response> delete_reading_plan(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    co_await svc::delete_reading_plan(s, auth.user.id, note_id);
    co_return Response::json(R"({"ok":true})");
}

}  // namespace

http::Router reading_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/reading/status", signed_in(state, list_reading_status));
    r.put("/api/reading/status/{note_id}", signed_in(state, put_reading_status));
    r.get("/api/reading/quotes", signed_in(state, list_reading_quotes));
    r.get("/api/reading/annual", signed_in(state, get_reading_annual));
    r.get("/api/reading/completions", signed_in(state, list_reading_completions));
    r.get("/api/reading/wrapups", signed_in(state, list_reading_wrapups));
    r.post("/api/reading/wrapups", signed_in(state, post_reading_wrapup));
    r.get("/api/reading/plan/{note_id}", signed_in(state, get_reading_plan));
    r.put("/api/reading/plan/{note_id}", signed_in(state, put_reading_plan));
    r.del("/api/reading/plan/{note_id}", signed_in(state, delete_reading_plan));
    return r;
}

}  // namespace pagelark::routers
