#pragma once
// The data sections of a user's backup: the learning tables, the plug-in
// data and the habits, as the nine finished JSON members with their counts.
// Read-only; database failures propagate as db::DbError.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include <chrono>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_writer.hpp"
#include "core/task.hpp"
#include "db/row.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/package_layout.hpp"

namespace pagelark {
struct Process;
class Runtime;
}
namespace pagelark::db {
class Executor;
}

namespace pagelark::services::backup {

struct DataSectionExport {
    // Always the nine members of kDataSectionMembers, in that order.
    std::vector<std::pair<std::string, std::string>> sections;
    CountList counts;
};

// A plan version of a habit as the package writes it.
struct BackupHabitSchedule {
    db::Date effective_from;
    std::string kind;
    float target = 0;
    std::string unit;
    std::string plan_type;
    std::optional<std::string> weekdays;
    boost::json::array pauses;
};
PAGELARK_RECORD(BackupHabitSchedule, effective_from, kind, target, unit, plan_type, weekdays, pauses)
PAGELARK_CAMEL_KEYS(BackupHabitSchedule)

// A habit as read (the columns go by these keys) and written.
struct BackupHabitHead {
    std::string habit_id;
    std::string name;
    std::string icon, color, group, prompt;
    bool favorite = false;
    bool show_in_todo = false;
    std::int64_t sort_order = 0;
    db::Date start_date;
    std::optional<std::chrono::year_month_day> end_date;
    PackageSeconds archived_at;
    PackageSeconds deleted_at;
    std::optional<std::string> from_template_id;
    std::int64_t revision = 0;
};
PAGELARK_RECORD(BackupHabitHead, habit_id, name, icon, color, group, prompt, favorite, show_in_todo, sort_order,
                start_date, end_date, archived_at, deleted_at, from_template_id, revision)
PAGELARK_CAMEL_KEYS(BackupHabitHead)

// The same with its plan versions.
struct BackupHabit : BackupHabitHead {
    std::vector<BackupHabitSchedule> schedules;
};
PAGELARK_DERIVED_RECORD(BackupHabit, BackupHabitHead, schedules)
PAGELARK_CAMEL_KEYS(BackupHabit)

// A habit day but for its plan: its columns go by these keys (no camelCase
// here, or the row read would inherit it).
struct BackupHabitDayHead {
    std::string habit_id;
    db::Date local_date;
    float value = 0;
    bool skipped = false;
    std::optional<std::string> note;
    bool backfill = false;
    PackageSeconds recorded_at;
    std::int64_t revision = 0;
};
PAGELARK_RECORD(BackupHabitDayHead, habit_id, local_date, value, skipped, note, backfill, recorded_at, revision)

struct BackupHabitDay : BackupHabitDayHead {
    PyValue plan;  // null when the stored plan is missing or not JSON
};
PAGELARK_DERIVED_RECORD(BackupHabitDay, BackupHabitDayHead, plan)
PAGELARK_CAMEL_KEYS(BackupHabitDay)

struct HabitSectionExport {
    std::vector<BackupHabit> habits;
    std::string timezone;
    std::vector<BackupHabitDay> days;
};

// The statements run on `ex`: a snapshot transaction keeps them consistent
// with the rest of a package. The sections' texts are written on rt's
// blocking pool.
Task<DataSectionExport> export_user_data_sections(db::Executor& ex, Runtime& rt, CallerId caller);
Task<DataSectionExport> export_user_data_sections(Process& state, CallerId caller);
Task<HabitSectionExport> export_habits_section(db::Executor& ex, CallerId caller);

// The objects of a stored pause list whose "from" and "to" are both truthy;
// anything unreadable gives an empty array.
boost::json::array parse_pause_list(const std::optional<std::string>& text);

std::string write_habits_section(const HabitSectionExport& habits);
std::string write_habit_days_section(const std::vector<BackupHabitDay>& days);

}  // namespace pagelark::services::backup
