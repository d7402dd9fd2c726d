#pragma once
// The habit routes' work: loaders and all SQL of the habit tables, and one
// function per route that gives the compact JSON answer text. Refusals are
// thrown: AppError, or RejectResponse with the compact 422 issue list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::habits {

Task<std::string> list_habits(AppState& s, CallerId caller);
Task<std::string> create_habit(AppState& s, CallerId caller, std::string_view body);
Task<std::string> update_habit(AppState& s, CallerId caller, std::string habit_id, std::string_view body);
Task<std::string> archive_habit(AppState& s, CallerId caller, std::string habit_id, std::string_view body);
Task<std::string> delete_habit(AppState& s, CallerId caller, std::string habit_id, std::string_view body);
Task<std::string> reorder_habits(AppState& s, CallerId caller, std::string_view body);
Task<std::string> apply_habit_day_op(AppState& s, std::int64_t uid, std::string_view body);
Task<std::string> list_habit_days(AppState& s, CallerId caller, std::optional<std::string_view> query);
Task<std::string> get_habit_month(AppState& s, CallerId caller, std::optional<std::string_view> query);
Task<std::string> get_habits_today(AppState& s, CallerId caller);
Task<std::string> get_habit_preferences(AppState& s, CallerId caller);
Task<std::string> put_habit_preferences(AppState& s, CallerId caller, std::string_view body);
Task<std::string> get_habit_stats(AppState& s, CallerId caller);
Task<std::string> export_habits(AppState& s, CallerId caller);
Task<std::string> import_habits(AppState& s, CallerId caller, std::string_view body);

}  // namespace pagelark::services::habits
