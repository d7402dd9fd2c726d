#include "routers/habits.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/habits/habit_service.hpp"

namespace pagelark::routers {
namespace {

namespace h = services::habits;

std::optional<std::string_view> raw_query(const Request& req) {
    if (req.target.find('?') == std::string::npos) return std::nullopt;
    return std::string_view(req.query);
}

Task<Response> apply_habit_day_op(AppState& s, Request& req, const AuthUser& auth) {
    process_of(s).rate_limiter->check("habitop:u:" + std::to_string(auth.user.id), 120, 60);
    auto in = h::read_habit_day_op_body(req.headers, req.body);
    co_return answer_py(co_await h::apply_habit_day_op(s, auth.caller(), std::move(in)));
}

}  // namespace

http::Router habits_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/habits", signed_in(state, calls(h::list_habits, user_id, answer_py)));
    r.post("/api/habits", signed_in(state, calls(h::create_habit, user_id, body_read_by(h::read_habit_create_body), answer_py)));
    r.put("/api/habits/{habit_id}",
          signed_in(state, calls(h::update_habit, user_id, path_str("habit_id"), body_read_by(h::read_habit_update_body), answer_py)));
    r.post("/api/habits/{habit_id}/archive",
           signed_in(state, calls(h::archive_habit, user_id, path_str("habit_id"), body_read_by(h::read_habit_archive_body), answer_py)));
    r.post("/api/habits/{habit_id}/delete",
           signed_in(state, calls(h::delete_habit, user_id, path_str("habit_id"), body_read_by(h::read_habit_delete_body), answer_py)));
    r.post("/api/habits/reorder", signed_in(state, calls(h::reorder_habits, user_id, body_read_by(h::read_habit_order_body), answer_py)));
    r.get("/api/habits/days", signed_in(state, calls(h::list_habit_days, user_id, raw_query, answer_py)));
    r.get("/api/habits/month", signed_in(state, calls(h::get_habit_month, user_id, raw_query, answer_py)));
    r.get("/api/habits/today", signed_in(state, calls(h::get_habits_today, user_id, answer_py)));
    r.post("/api/habits/days/op", signed_in(state, apply_habit_day_op));
    r.get("/api/habits/preferences", signed_in(state, calls(h::get_habit_preferences, user_id, answer_py)));
    r.put("/api/habits/preferences",
          signed_in(state, calls(h::put_habit_preferences, user_id, body_read_by(h::read_habit_zone_body), answer_py)));
    r.get("/api/habits/export", signed_in(state, calls(h::export_habits, user_id, answer_py)));
    // Every habit with all its day records.
    r.post("/api/habits/import", signed_in(state, calls(h::import_habits, user_id, body_read_by(h::read_habit_import_body), answer_py)),
           http::RouteOptions::large_json());
    r.get("/api/habits/stats", signed_in(state, calls(h::get_habit_stats, user_id, answer_py)));
    return r;
}

}  // namespace pagelark::routers
