#pragma once
// The database steps of a restore, each on the restore's transaction:
// clearing the library (mode replace), the learning and plug-in sections
// (mode replace) and the habits (every mode). Malformed records are skipped
// or take defaults; only a database refusal fails a step (the error
// propagates and the caller drops the transaction).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"

namespace pagelark {
class Clock;
}
namespace pagelark::db {
class Executor;
}

namespace pagelark::services::backup {

// ---- library clearing ----
// The caller's library, its notes by the ids the restore holds locked in their turns.
Task<void> clear_user_library(db::Executor& tx, CallerId caller, const std::vector<NoteId>& notes);
// DELETE FROM <table> WHERE <column> IN (...), 500 ids a statement. The
// names come from fixed lists in code only.
Task<void> delete_rows_by_ids(db::Executor& tx, std::string_view table, std::string_view column,
                              const std::vector<std::int64_t>& ids);

// ---- data sections ----
using NoteIdMap = std::unordered_map<std::int64_t, std::int64_t>;

Task<void> restore_data_sections(db::Executor& tx, CallerId caller,
                                 const std::map<std::string, std::vector<PyValue>, std::less<>>& sections,
                                 const NoteIdMap& note_ids, const std::vector<PyValue>& plugin_data,
                                 const Clock& clock);
// The new id of the note a record's value names (its integer, zero and
// unreadable values naming none).
std::optional<std::int64_t> lookup_restored_note_id(const NoteIdMap& note_ids, const PyValue* value);
// Numbers (truncated, saturating), booleans and trimmed numeric texts; none otherwise.
std::optional<std::int64_t> json_value_as_id(const PyValue* value);

// ---- habits ----
struct HabitRestoreCounts {
    std::uint64_t habits_created = 0;
    std::uint64_t habits_skipped = 0;
    std::uint64_t days_created = 0;
    std::uint64_t days_skipped = 0;
};
PAGELARK_RECORD(HabitRestoreCounts, habits_created, habits_skipped, days_created, days_skipped)

Task<HabitRestoreCounts> restore_habits_section(db::Executor& tx, CallerId caller, const PyValue& habits,
                                                const std::vector<PyValue>& habit_days);
// The member's text cut to `limit` characters, or the fallback when it is
// missing or falsy.
std::string json_member_text_or(const PyValue& object, std::string_view key, std::string_view fallback,
                                std::size_t limit);
// "Y-M-D" with exactly three "-"-separated decimal parts (a "+" allowed)
// forming a real date; none for anything else.
std::optional<std::chrono::year_month_day> json_value_as_date(const PyValue* value);
// The id a habit of another account's package takes in this one.
std::string derived_habit_id(std::string_view package_id, CallerId caller);

}  // namespace pagelark::services::backup
