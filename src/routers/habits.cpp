/*
 * Ties the habit routes to the habit services, each for a signed-in user. Bodies and queries are
 * decoded by py_body and py_query, apart from the import, which has its own reader, and the
 * results are written by answer_py. Archive and delete are POST routes with a body of their own,
 * beside the PUT that updates a habit.
 */
#include "routers/habits.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/habits/habit_service.hpp"

namespace pagelark::routers {
namespace {

namespace h = services::habits;

// Has the shape calls expects of an input, a function of the request, and hands the undecoded body
// to the type's own reader.
h::HabitImportIn import_body(const Request& req) { return h::HabitImportIn::read_body(req.body); }

}  // namespace

http::Router habits_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // Habit ids are taken as text, so no numeric check happens here and an unknown id is left to
    // the service.
    const auto habit = path_str("habit_id");
    r.get("/api/habits", signed_in(state, calls(h::list_habits, user_id, answer_py)));
    r.post("/api/habits", signed_in(state, calls(h::create_habit, user_id, py_body<h::HabitCreateIn>, answer_py)));
    r.put("/api/habits/{habit_id}",
          signed_in(state, calls(h::update_habit, user_id, habit, py_body<h::HabitUpdateIn>, answer_py)));
    r.post("/api/habits/{habit_id}/archive",
           signed_in(state, calls(h::archive_habit, user_id, habit, py_body<h::HabitArchiveIn>, answer_py)));
    r.post("/api/habits/{habit_id}/delete",
           signed_in(state, calls(h::delete_habit, user_id, habit, py_body<h::HabitDeleteIn>, answer_py)));
    r.post("/api/habits/reorder", signed_in(state, calls(h::reorder_habits, user_id, py_body<h::HabitOrderIn>, answer_py)));
    r.get("/api/habits/days", signed_in(state, calls(h::list_habit_days, user_id, py_query<h::HabitDaysQuery>, answer_py)));
    r.get("/api/habits/month",
          signed_in(state, calls(h::get_habit_month, user_id, py_query<h::HabitMonthQuery>, answer_py)));
    r.get("/api/habits/today", signed_in(state, calls(h::get_habits_today, user_id, answer_py)));
    // The user's rate limit comes before the body is read.
    r.post("/api/habits/days/op",
           signed_in(state, caller_first(h::check_habit_day_op_rate,
                                         calls(h::apply_habit_day_op, user_id, py_body<h::HabitDayOpIn>, answer_py))));
    r.get("/api/habits/preferences", signed_in(state, calls(h::get_habit_preferences, user_id, answer_py)));
    // This path also fits the PUT pattern with {habit_id} above, so the route relies on a literal
    // segment winning over a placeholder; otherwise the request would be taken as an update of a
    // habit called "preferences".
    r.put("/api/habits/preferences",
          signed_in(state, calls(h::put_habit_preferences, user_id, py_body<h::HabitZoneIn>, answer_py)));
    r.get("/api/habits/export", signed_in(state, calls(h::export_habits, user_id, answer_py)));
    // Every habit with all its day records.
    r.post("/api/habits/import", signed_in(state, calls(h::import_habits, user_id, import_body, answer_py)),
           http::RouteOptions::large_json());
    r.get("/api/habits/stats", signed_in(state, calls(h::get_habit_stats, user_id, answer_py)));
    return r;
}

}  // namespace pagelark::routers
