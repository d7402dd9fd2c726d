#include "routers/habits.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/habits/habit_service.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace h = services::habits;

std::optional<std::string_view> raw_query(const Request& req) {
    if (req.target.find('?') == std::string::npos) return std::nullopt;
    return std::string_view(req.query);
}

std::string habit_id_of(const Request& req) { return std::string(req.param("habit_id").value_or("")); }

Task<Response> list_habits(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::list_habits(s, auth.user.id));
}

Task<Response> create_habit(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::create_habit(s, auth.user.id, req.body));
}

Task<Response> put_habit(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::update_habit(s, auth.user.id, habit_id_of(req), req.body));
}

Task<Response> archive_habit(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::archive_habit(s, auth.user.id, habit_id_of(req), req.body));
}

Task<Response> delete_habit(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::delete_habit(s, auth.user.id, habit_id_of(req), req.body));
}

Task<Response> reorder_habits(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::reorder_habits(s, auth.user.id, req.body));
}

Task<Response> list_habit_days(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::list_habit_days(s, auth.user.id, raw_query(req)));
}

Task<Response> get_habit_month(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::get_habit_month(s, auth.user.id, raw_query(req)));
}

Task<Response> get_habits_today(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::get_habits_today(s, auth.user.id));
}

Task<Response> apply_habit_day_op(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    s.rate_limiter.check("habitop:u:" + std::to_string(auth.user.id), 120, 60);
    co_return Response::json(co_await h::apply_habit_day_op(s, auth.user.id, req.body));
}

Task<Response> get_habit_preferences(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::get_habit_preferences(s, auth.user.id));
}

Task<Response> put_habit_preferences(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::put_habit_preferences(s, auth.user.id, req.body));
}

Task<Response> export_habits(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::export_habits(s, auth.user.id));
}

Task<Response> import_habits(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::import_habits(s, auth.user.id, req.body));
}

Task<Response> get_habit_stats(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await h::get_habit_stats(s, auth.user.id));
}

}  // namespace

http::Router habits_router(std::shared_ptr<AppState> state) {
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    http::Router r;
    r.get("/api/habits", bind(&list_habits));
    r.post("/api/habits", bind(&create_habit));
    r.put("/api/habits/{habit_id}", bind(&put_habit));
    r.post("/api/habits/{habit_id}/archive", bind(&archive_habit));
    r.post("/api/habits/{habit_id}/delete", bind(&delete_habit));
    r.post("/api/habits/reorder", bind(&reorder_habits));
    r.get("/api/habits/days", bind(&list_habit_days));
    r.get("/api/habits/month", bind(&get_habit_month));
    r.get("/api/habits/today", bind(&get_habits_today));
    r.post("/api/habits/days/op", bind(&apply_habit_day_op));
    r.get("/api/habits/preferences", bind(&get_habit_preferences));
    r.put("/api/habits/preferences", bind(&put_habit_preferences));
    r.get("/api/habits/export", bind(&export_habits));
    // Every habit with all its day records.
    r.post("/api/habits/import", bind(&import_habits), http::RouteOptions::large_json());
    r.get("/api/habits/stats", bind(&get_habit_stats));
    return r;
}

}  // namespace pagelark::routers
