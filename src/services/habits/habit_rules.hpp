#pragma once
// Habit rows, plan versions and their rules (version in force, pending
// version, pauses, weekdays, day status, due days, plan snapshots), the
// compact JSON forms of the habit answers, and the lenient readers of an
// imported habits document.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/py_json.hpp"
#include "core/record_writer.hpp"
#include "db/models.hpp"
#include "db/row.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::habits {

using Ymd = std::chrono::year_month_day;
using PlanVersion = db::HabitPlanVersionRow;

inline constexpr std::string_view kHabitColumns =
    "id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, start_date, end_date, "
    "archived_at, deleted_at, from_template_id, revision, created_at";
inline constexpr std::string_view kScheduleColumns =
    "id, habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses";
inline constexpr std::string_view kDayColumns =
    "habit_id, local_date, value, skipped, note, backfill, recorded_at, revision, id, plan_json";

inline constexpr Ymd kLastDate{std::chrono::year(9999), std::chrono::December, std::chrono::day(31)};

struct HabitRow {
    std::string id;
    std::string name;
    std::optional<std::string> icon, color, group_name, prompt;
    bool favorite = false;
    bool show_in_todo = true;
    std::int64_t sort_order = 0;
    Ymd start_date{};
    std::optional<Ymd> end_date;
    std::optional<db::DateTime> archived_at, deleted_at;
    std::optional<std::string> from_template_id;
    std::int64_t revision = 1;
    std::optional<db::DateTime> created_at;
};
PAGELARK_RECORD(HabitRow, id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, start_date,
                end_date, archived_at, deleted_at, from_template_id, revision, created_at)

// The "end_date" column as an optional date.
std::optional<Ymd> row_get_end_date(const db::Row& r);

// The members of a day row that its answer shows as stored.
struct HabitDayFields {
    std::string habit_id;
    Ymd local_date{};
    double value = 0;
    bool skipped = false;
    std::optional<std::string> note;
    bool backfill = false;
    std::optional<db::DateTime> recorded_at;
    std::int64_t revision = 0;
};
PAGELARK_RECORD(HabitDayFields, habit_id, local_date, value, skipped, note, backfill, recorded_at, revision)

struct HabitDayRow : HabitDayFields {
    std::int64_t id = 0;
    std::optional<std::string> plan_json;
};
PAGELARK_DERIVED_RECORD(HabitDayRow, HabitDayFields, id, plan_json)

// ---- dates ----
std::string format_habit_date(Ymd d);
Ymd add_days(Ymd d, int n);  // clamped to 0001-01-01 .. 9999-12-31
unsigned weekday_number(Ymd d);  // 0 = Sunday

// ---- versions ----
struct InForce {
    const PlanVersion* current = nullptr;
    const PlanVersion* pending = nullptr;
};
// Throws the Internal AppError "a habit has no schedule version" for none.
InForce pick_schedule_in_force(const std::vector<PlanVersion>& versions, Ymd date);
std::size_t schedule_index_in_force(const std::vector<PlanVersion>& versions, Ymd date);
bool same_plan_key(const PlanVersion& a, const PlanVersion& b);

// ---- pauses and weekdays ----
std::vector<PyValue> parse_pauses(const std::optional<std::string>& text);
std::optional<std::string> pauses_to_text(const std::vector<PyValue>& pauses);
bool is_paused_on(const std::vector<PyValue>& pauses, Ymd date);
PyValue pause_range_value(Ymd from, Ymd to);
std::vector<int> parse_weekday_set(std::string_view text);
bool weekday_listed(const std::optional<std::string>& weekdays, Ymd date);

// ---- the habit as answered (compact, declared order, camelCase keys) ----

// The plan of a schedule version as answered, alone (a habit's answer shows
// its current one) or after the version's first day.
struct SchedulePlan {
    std::string kind;
    double target = 1;
    std::string unit;
    std::string plan_type;
    std::optional<std::string> weekdays;
    std::vector<PyValue> pauses;
};
PAGELARK_RECORD(SchedulePlan, kind, target, unit, plan_type, weekdays, pauses)
SchedulePlan schedule_plan(const PlanVersion& v);

struct ScheduleStart {
    Ymd effective_from{};
};
PAGELARK_RECORD(ScheduleStart, effective_from)

// Records with more than one base are described by Boost.Describe itself:
// the bases' members come first, in the order the bases are listed.
struct ScheduleOut : ScheduleStart, SchedulePlan {};
BOOST_DESCRIBE_STRUCT(ScheduleOut, (ScheduleStart, SchedulePlan), ())
PAGELARK_CAMEL_KEYS(ScheduleOut)
ScheduleOut schedule_out(const PlanVersion& v);

// The members every answer of a habit begins with.
struct HabitHead {
    std::string habit_id, name, icon, color, group, prompt;
    bool favorite = false, show_in_todo = true;
    std::int64_t sort_order = 0;
    Ymd start_date{};
    std::optional<Ymd> end_date;
};
PAGELARK_RECORD(HabitHead, habit_id, name, icon, color, group, prompt, favorite, show_in_todo, sort_order, start_date,
                end_date)
PAGELARK_CAMEL_KEYS(HabitHead)
HabitHead habit_head(const HabitRow& row);

// A habit with its standing, the plan in force and the one to come.
struct HabitStanding {
    bool archived = false;
    std::optional<std::string> from_template_id;
    std::int64_t revision = 1;
};
PAGELARK_RECORD(HabitStanding, archived, from_template_id, revision)

struct HabitDef : HabitHead, HabitStanding, SchedulePlan {
    std::optional<ScheduleOut> pending_schedule;
};
BOOST_DESCRIBE_STRUCT(HabitDef, (HabitHead, HabitStanding, SchedulePlan), (pending_schedule))
PAGELARK_CAMEL_KEYS(HabitDef)
HabitDef build_habit_def(const HabitRow& row, const PlanVersion& current, const PlanVersion* pending);

// Status of a date for a habit under the version that applies to it.
std::string_view habit_day_status(const HabitRow& habit, const PlanVersion& version, Ymd date, Ymd today);
bool is_due_on(const HabitDef& def, Ymd date, Ymd today);

// ---- day records ----
std::string build_plan_snapshot(std::string_view kind, double target, std::string_view unit,
                                std::string_view plan_type, const std::optional<std::string>& weekdays);
struct KindTarget {
    std::string kind;
    double target = 1;
};
KindTarget snapshot_kind_and_target(const std::optional<std::string>& plan_json);
// The month view's reading: falls back to the habit's current plan.
KindTarget month_kind_and_target(const PyValue& plan, const HabitDef& def);
// The value to store, or none when refused.
std::optional<double> check_set_value(std::string_view kind, double target, double value);

// A day as answered: the row with its plan snapshot read.
struct HabitDayOut : HabitDayFields {
    PyValue plan;  // null when none
};
PAGELARK_DERIVED_RECORD(HabitDayOut, HabitDayFields, plan)
PAGELARK_CAMEL_KEYS(HabitDayOut)
// Throws the Internal AppError "a day's plan snapshot is not JSON".
HabitDayOut habit_day_out(HabitDayRow row);

// ---- import readers ----
// Python str() for scalars, the flow text for lists and objects.
std::string import_value_text(const PyValue& v);
// Throws the Internal AppError "a scalar was expected" for lists and objects.
std::optional<std::string> import_scalar_text(const PyValue* v);
// Whole seconds (a fraction of at least 0.5 s rounds up).
std::optional<db::DateTime> import_timestamp(const PyValue* v);
[[noreturn]] void import_shape_error();

// ---- ids ----
std::string new_habit_id();  // random version-4 UUID
// Version-5 UUID (SHA-1) of the URL namespace and `name`.
std::string uuid_v5_url(std::string_view name);

}  // namespace pagelark::services::habits
