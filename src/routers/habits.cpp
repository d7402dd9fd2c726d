#include "routers/habits.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/habits/habit_service.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace h = services::habits;

std::optional<std::string_view> raw_query(const Request& req) {
    if (req.target.find('?') == std::string::npos) return std::nullopt;
    return std::string_view(req.query);
}

Task<Response> apply_habit_day_op(AppState& s, Request& req, const AuthUser& auth) {
    s.rate_limiter->check("habitop:u:" + std::to_string(auth.user.id), 120, 60);
    co_return Response::json(co_await h::apply_habit_day_op(s, auth.user.id, req.body));
}

}  // namespace

http::Router habits_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/habits", signed_in(state, calls(h::list_habits, user_id, answer_text)));
    r.post("/api/habits", signed_in(state, calls(h::create_habit, user_id, request_body, answer_text)));
    r.put("/api/habits/{habit_id}",
          signed_in(state, calls(h::update_habit, user_id, path_str("habit_id"), request_body, answer_text)));
    r.post("/api/habits/{habit_id}/archive",
           signed_in(state, calls(h::archive_habit, user_id, path_str("habit_id"), request_body, answer_text)));
    r.post("/api/habits/{habit_id}/delete",
           signed_in(state, calls(h::delete_habit, user_id, path_str("habit_id"), request_body, answer_text)));
    r.post("/api/habits/reorder", signed_in(state, calls(h::reorder_habits, user_id, request_body, answer_text)));
    r.get("/api/habits/days", signed_in(state, calls(h::list_habit_days, user_id, raw_query, answer_text)));
    r.get("/api/habits/month", signed_in(state, calls(h::get_habit_month, user_id, raw_query, answer_text)));
    r.get("/api/habits/today", signed_in(state, calls(h::get_habits_today, user_id, answer_text)));
    r.post("/api/habits/days/op", signed_in(state, apply_habit_day_op));
    r.get("/api/habits/preferences", signed_in(state, calls(h::get_habit_preferences, user_id, answer_text)));
    r.put("/api/habits/preferences",
          signed_in(state, calls(h::put_habit_preferences, user_id, request_body, answer_text)));
    r.get("/api/habits/export", signed_in(state, calls(h::export_habits, user_id, answer_text)));
    // Every habit with all its day records.
    r.post("/api/habits/import", signed_in(state, calls(h::import_habits, user_id, request_body, answer_text)),
           http::RouteOptions::large_json());
    r.get("/api/habits/stats", signed_in(state, calls(h::get_habit_stats, user_id, answer_text)));
    return r;
}

}  // namespace pagelark::routers
