#include "routers/habits.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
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

Task<Response> list_habits(AppState& s, Request&, const AuthUser& auth) {
    co_return Response::json(co_await h::list_habits(s, auth.user.id));
}

Task<Response> create_habit(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::create_habit(s, auth.user.id, req.body));
}

Task<Response> put_habit(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::update_habit(s, auth.user.id, path_text(req, "habit_id"), req.body));
}

Task<Response> archive_habit(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::archive_habit(s, auth.user.id, path_text(req, "habit_id"), req.body));
}

Task<Response> delete_habit(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::delete_habit(s, auth.user.id, path_text(req, "habit_id"), req.body));
}

Task<Response> reorder_habits(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::reorder_habits(s, auth.user.id, req.body));
}

Task<Response> list_habit_days(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::list_habit_days(s, auth.user.id, raw_query(req)));
}

Task<Response> get_habit_month(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::get_habit_month(s, auth.user.id, raw_query(req)));
}

Task<Response> get_habits_today(AppState& s, Request&, const AuthUser& auth) {
    co_return Response::json(co_await h::get_habits_today(s, auth.user.id));
}

Task<Response> apply_habit_day_op(AppState& s, Request& req, const AuthUser& auth) {
    s.rate_limiter.check("habitop:u:" + std::to_string(auth.user.id), 120, 60);
    co_return Response::json(co_await h::apply_habit_day_op(s, auth.user.id, req.body));
}

Task<Response> get_habit_preferences(AppState& s, Request&, const AuthUser& auth) {
    co_return Response::json(co_await h::get_habit_preferences(s, auth.user.id));
}

Task<Response> put_habit_preferences(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::put_habit_preferences(s, auth.user.id, req.body));
}

Task<Response> export_habits(AppState& s, Request&, const AuthUser& auth) {
    co_return Response::json(co_await h::export_habits(s, auth.user.id));
}

Task<Response> import_habits(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await h::import_habits(s, auth.user.id, req.body));
}

Task<Response> get_habit_stats(AppState& s, Request&, const AuthUser& auth) {
    co_return Response::json(co_await h::get_habit_stats(s, auth.user.id));
}

}  // namespace

http::Router habits_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/habits", signed_in(state, list_habits));
    r.post("/api/habits", signed_in(state, create_habit));
    r.put("/api/habits/{habit_id}", signed_in(state, put_habit));
    r.post("/api/habits/{habit_id}/archive", signed_in(state, archive_habit));
    r.post("/api/habits/{habit_id}/delete", signed_in(state, delete_habit));
    r.post("/api/habits/reorder", signed_in(state, reorder_habits));
    r.get("/api/habits/days", signed_in(state, list_habit_days));
    r.get("/api/habits/month", signed_in(state, get_habit_month));
    r.get("/api/habits/today", signed_in(state, get_habits_today));
    r.post("/api/habits/days/op", signed_in(state, apply_habit_day_op));
    r.get("/api/habits/preferences", signed_in(state, get_habit_preferences));
    r.put("/api/habits/preferences", signed_in(state, put_habit_preferences));
    r.get("/api/habits/export", signed_in(state, export_habits));
    // Every habit with all its day records.
    r.post("/api/habits/import", signed_in(state, import_habits), http::RouteOptions::large_json());
    r.get("/api/habits/stats", signed_in(state, get_habit_stats));
    return r;
}

}  // namespace pagelark::routers
