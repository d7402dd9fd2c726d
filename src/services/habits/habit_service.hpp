#pragma once
// The habit routes' work: loaders and all SQL of the habit tables, and one
// function per route that gives the compact JSON answer text. Refusals are
// thrown: AppError, or RejectResponse with the compact 422 issue list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "state.hpp"

namespace pagelark::services::habits {

Task<std::string> list_habits(AppState& s, std::int64_t uid);
Task<std::string> create_habit(AppState& s, std::int64_t uid, std::string_view body);
Task<std::string> update_habit(AppState& s, std::int64_t uid, std::string habit_id, std::string_view body);
Task<std::string> archive_habit(AppState& s, std::int64_t uid, std::string habit_id, std::string_view body);
Task<std::string> delete_habit(AppState& s, std::int64_t uid, std::string habit_id, std::string_view body);
Task<std::string> reorder_habits(AppState& s, std::int64_t uid, std::string_view body);
Task<std::string> apply_habit_day_op(AppState& s, std::int64_t uid, std::string_view body);
Task<std::string> list_habit_days(AppState& s, std::int64_t uid, std::optional<std::string_view> query);
Task<std::string> get_habit_month(AppState& s, std::int64_t uid, std::optional<std::string_view> query);
Task<std::string> get_habits_today(AppState& s, std::int64_t uid);
Task<std::string> get_habit_preferences(AppState& s, std::int64_t uid);
Task<std::string> put_habit_preferences(AppState& s, std::int64_t uid, std::string_view body);
Task<std::string> get_habit_stats(AppState& s, std::int64_t uid);
Task<std::string> export_habits(AppState& s, std::int64_t uid);
Task<std::string> import_habits(AppState& s, std::int64_t uid, std::string_view body);

}  // namespace pagelark::services::habits
