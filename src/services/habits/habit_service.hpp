/*
 * Declares the answer records of the habit routes and the coroutines that produce them. Each
 * record is a plain struct followed by a macro line that names its fields again, so the two lists
 * have to stay in step. A route passes in the shared state, the caller's id and, where it has one,
 * the parsed input, then awaits the Task for the record. Some records serve several routes: DefOut
 * answers create, update and archive, and HabitDayOut appears in the day operation, the day list
 * and the export.
 */
#pragma once
// The habit routes' work: loaders and all SQL of the habit tables, and one
// function per route that takes the read body and gives the answer record
// (compact, declared order: answer_py). Refusals are thrown: AppError, or
// RejectResponse with the compact 422 issue list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "services/habits/habit_input.hpp"
#include "services/habits/habit_rules.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::habits {

// ---- answers

struct ZoneOut {
    // Nested under preferences in the list and export answers, whereas PreferencesOut carries the
    // zone flat beside today's date.
    std::string timezone;
};
PAGELARK_RECORD(ZoneOut, timezone)

struct HabitListOut {
    std::vector<HabitDef> defs;
    Ymd today{};
    ZoneOut preferences;
};
PAGELARK_RECORD(HabitListOut, defs, today, preferences)

struct HabitDefsOut {
    std::vector<HabitDef> defs;
};
PAGELARK_RECORD(HabitDefsOut, defs)

struct DefOut {
    HabitDef def;
};
PAGELARK_RECORD(DefOut, def)

struct OkOut {
    bool ok = true;
};
PAGELARK_RECORD(OkOut, ok)

struct DayOpOut {
    // Both flags start false and day starts empty, so an untouched record reports neither a replay
    // nor a change; whoever fills it must set what applies.
    bool replayed = false, applied = false;
    std::optional<HabitDayOut> day;
};
PAGELARK_RECORD(DayOpOut, replayed, applied, day)

struct DaysOut {
    std::vector<HabitDayOut> records;
};
PAGELARK_RECORD(DaysOut, records)

struct MonthCellOut {
    Ymd date{};
    std::int64_t expected = 0, done = 0;
};
PAGELARK_RECORD(MonthCellOut, date, expected, done)

struct MonthOut {
    std::vector<MonthCellOut> cells;
};
PAGELARK_RECORD(MonthOut, cells)

struct TodayItemOut {
    std::string habit_id, name, icon, kind;
    // An item left at its defaults reads as 0 of 1. Target and value are doubles, so fractional
    // amounts fit.
    double target = 1;
    std::string unit;
    double value = 0;
    bool favorite = false, skipped = false;
    std::int64_t revision = 0, sort_order = 0;
};
PAGELARK_RECORD(TodayItemOut, habit_id, name, icon, kind, target, unit, value, favorite, skipped, revision, sort_order)
PAGELARK_CAMEL_KEYS(TodayItemOut)

struct TodayOut {
    Ymd local_date{};
    std::vector<TodayItemOut> items;
};
PAGELARK_RECORD(TodayOut, local_date, items)
PAGELARK_CAMEL_KEYS(TodayOut)

struct PreferencesOut {
    std::string timezone;
    Ymd today{};
};
PAGELARK_RECORD(PreferencesOut, timezone, today)

struct StatsOut {
    std::int64_t habits = 0, days = 0;
};
PAGELARK_RECORD(StatsOut, habits, days)

struct ExportHabitOut : HabitHead {
    std::optional<db::DateTime> archived_at, deleted_at;
    std::optional<std::string> from_template_id;
    std::int64_t revision = 1;
    std::vector<ScheduleOut> schedules;
};
// Names only the added fields; those of HabitHead come in through the base named as second
// argument.
PAGELARK_DERIVED_RECORD(ExportHabitOut, HabitHead, archived_at, deleted_at, from_template_id, revision, schedules)
PAGELARK_CAMEL_KEYS(ExportHabitOut)

struct ExportOut {
    std::vector<ExportHabitOut> habits;
    ZoneOut preferences;
    std::vector<HabitDayOut> days;
};
PAGELARK_RECORD(ExportOut, habits, preferences, days)

struct ImportOut {
    // The counters start at zero, so an import that touches nothing still gives a complete answer.
    std::int64_t habits_created = 0, habits_skipped = 0, days_created = 0, days_skipped = 0;
};
PAGELARK_RECORD(ImportOut, habits_created, habits_skipped, days_created, days_skipped)

// ---- routes


Task<HabitListOut> list_habits(AppState& s, CallerId caller);
// Ids and inputs are taken by value so that the coroutine frame owns them across suspensions. The
// state is only a reference and must outlive the Task.
Task<DefOut> create_habit(AppState& s, CallerId caller, HabitCreateIn in);
Task<DefOut> update_habit(AppState& s, CallerId caller, std::string habit_id, HabitUpdateIn in);
Task<DefOut> archive_habit(AppState& s, CallerId caller, std::string habit_id, HabitArchiveIn in);
Task<OkOut> delete_habit(Process& s, CallerId caller, std::string habit_id, HabitDeleteIn in);
Task<HabitDefsOut> reorder_habits(AppState& s, CallerId caller, HabitOrderIn in);
// 429 past 120 operations a minute from one user.
void check_habit_day_op_rate(Process& s, CallerId caller);
Task<DayOpOut> apply_habit_day_op(AppState& s, CallerId caller, HabitDayOpIn in);
Task<DaysOut> list_habit_days(Process& s, CallerId caller, HabitDaysQuery query);
Task<MonthOut> get_habit_month(AppState& s, CallerId caller, HabitMonthQuery query);
Task<TodayOut> get_habits_today(AppState& s, CallerId caller);
Task<PreferencesOut> get_habit_preferences(AppState& s, CallerId caller);
Task<PreferencesOut> put_habit_preferences(AppState& s, CallerId caller, HabitZoneIn in);
Task<StatsOut> get_habit_stats(Process& s, CallerId caller);
Task<ExportOut> export_habits(Process& s, CallerId caller);
Task<ImportOut> import_habits(Process& s, CallerId caller, HabitImportIn in);

}  // namespace pagelark::services::habits
