#include "routers/reading.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/notes.hpp"
#include "services/quote_topics/quote_topics.hpp"
#include "services/reading/reading.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::reading;

Response json(const boost::json::value& v) { return Response::json(json::write_sorted(v)); }

Response no_store_json(const boost::json::value& v) {
    auto res = json(v);
    auto extra = services::no_store_headers();
    for (const auto& [name, value] : extra.entries()) res.headers.set(name, value);
    return res;
}

Task<Response> list_reading_status(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return no_store_json(co_await svc::list_reading_status(s, auth.user.id));
}

Task<Response> put_reading_status(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::StatusIn>(req);
    co_return json(co_await svc::put_reading_status(s, auth.user.id, note_id, std::move(body)));
}

Task<Response> list_reading_quotes(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::NoteIdQuery>(req.query);
    co_return no_store_json(co_await svc::list_reading_quotes(s, auth.user.id, query));
}

Task<Response> get_reading_annual(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::YearQuery>(req.query);
    co_return json(co_await svc::get_reading_annual(s, auth.user.id, query));
}

Task<Response> list_reading_completions(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::NoteIdQuery>(req.query);
    co_return json(co_await svc::list_reading_completions(s, auth.user.id, query));
}

Task<Response> list_reading_wrapups(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::LimitNoteIdQuery>(req.query);
    co_return json(co_await svc::list_reading_wrapups(s, auth.user.id, query));
}

Task<Response> post_reading_wrapup(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::LimitNoteIdQuery>(req.query);
    auto body = read_json_body<svc::WrapupIn>(req);
    co_return json(co_await svc::post_reading_wrapup(s, auth.user.id, query, std::move(body)));
}

Task<Response> get_reading_plan(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    co_return json(co_await svc::get_reading_plan(s, auth.user.id, note_id));
}

Task<Response> put_reading_plan(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::PlanIn>(req);
    co_return json(co_await svc::put_reading_plan(s, auth.user.id, note_id, std::move(body)));
}

Task<Response> delete_reading_plan(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    co_await svc::delete_reading_plan(s, auth.user.id, note_id);
    co_return Response::json(R"({"ok":true})");
}

}  // namespace

http::Router reading_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/reading/status", bind(&list_reading_status));
    r.put("/api/reading/status/{note_id}", bind(&put_reading_status));
    r.get("/api/reading/quotes", bind(&list_reading_quotes));
    r.get("/api/reading/annual", bind(&get_reading_annual));
    r.get("/api/reading/completions", bind(&list_reading_completions));
    r.get("/api/reading/wrapups", bind(&list_reading_wrapups));
    r.post("/api/reading/wrapups", bind(&post_reading_wrapup));
    r.get("/api/reading/plan/{note_id}", bind(&get_reading_plan));
    r.put("/api/reading/plan/{note_id}", bind(&put_reading_plan));
    r.del("/api/reading/plan/{note_id}", bind(&delete_reading_plan));
    return r;
}

}  // namespace pagelark::routers
