/*
 * Reads a user's learning tables, plug-in data and habits and turns them into finished JSON texts
 * with counts. A record type serves both ways: its keys pick a row's columns and name the members
 * written, so a SELECT and its record have to agree by name. export_user_data_sections walks
 * kTableSections and starts the next statement before it writes the rows at hand; plug-in rows and
 * habits follow in the same manner. Long table sections are written as row ranges in parallel and
 * then joined. A statement already started has to finish before an error leaves, since the
 * executor may be a transaction.
 */
#include "services/backup/package_sections.hpp"

#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include "core/ahead.hpp"
#include "core/parallel_for.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "process.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

namespace {

using Rows = std::vector<db::Row>;

// Tells check_nulls which field types have room for a NULL. A new nullable wrapper needs its own
// specialization, or a NULL in such a column fails the export.
template <class T>
inline constexpr bool may_be_null = false;
template <class T>
inline constexpr bool may_be_null<std::optional<T>> = true;
template <bool Fraction>
inline constexpr bool may_be_null<PackageTime<Fraction>> = true;

// A NULL where the record has no room for one fails the export: the
// decoder would read it as empty text.
template <Record T>
void check_nulls(const db::Row& r) {
    // Counts the record's fields, not the row's columns; the two agree while the SELECT lists its
    // columns in field order.
    std::size_t position = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) {
        using Field = std::remove_cvref_t<decltype(std::declval<T&>().*decltype(d)::pointer)>;
        if constexpr (!may_be_null<Field>) {
            constexpr std::string_view key = member_key<T, decltype(d)>();
            // The column at the field's own position is tried first and the search by name runs
            // only when that misses, so a SELECT in another order gives the same answer with more
            // work. A field without a column is passed over here.
            const std::optional<std::size_t> at =
                position < r.size() && r.column(position).name == key ? std::optional(position) : r.index_of(key);
            if (at && r.is_null(*at)) throw db::DbError("unexpected NULL in column " + r.column(*at).name);
        }
        ++position;
    });
}

// The row as the record whose keys name its columns; the row's texts are moved.
template <Record T>
T package_record(db::Row& r) {
    // Has to precede the decoding: afterwards the row has been moved from and there is nothing
    // left to check.
    check_nulls<T>(r);
    return db::decode_record<T>(std::move(r));
}

// Throws `failed` once the task in flight has finished: the executor may be
// a transaction that the caller then ends.
template <class T>
Task<void> rethrow_after(Ahead<T>& in_flight, std::exception_ptr failed) {
    try {
        // An error of this second task is dropped, because `failed` came first and is the one the
        // caller gets.
        co_await in_flight;
    } catch (...) {
    }
    std::rethrow_exception(failed);
}

// Room for rows [begin, end) of a section: their texts plus a line per cell.
// Reserved at once, the text is not copied again on each doubling (those
// copies and the fresh pages they touch were most of a section's cost).
std::size_t section_size_hint(const Rows& rows, std::size_t begin, std::size_t end) {
    // An estimate: 8 per row, 40 per cell, and each text with an eighth on top. A row of seven
    // cells with one text of 800 bytes adds 8 + 280 + 800 + 100 = 1188. It must be taken before
    // the rows are decoded, while their texts are still in place.
    std::size_t n = 16;
    for (std::size_t k = begin; k < end; ++k) {
        const db::Row& r = rows[k];
        n += 8 + r.size() * 40;
        for (std::size_t i = 0; i < r.size(); ++i)
            if (const auto* s = std::get_if<std::string>(&r.value(i))) n += s->size() + s->size() / 8;
    }
    return n;
}

// Rows [begin, end) as the array's elements, after the "[" that opens the
// array; a later part starts with the comma that the whole array's writer
// puts before its element.
template <Record T>
std::string write_row_part(Rows& rows, std::size_t begin, std::size_t end) {
    // The inner block ends the sink's life before the first character is patched and the text is
    // returned.
    std::string out;
    {
        StringJsonSink sink(out, section_size_hint(rows, begin, end));
        record_writer::Out<record_style::indented> o{sink, 1};
        sink.literal("[");
        for (std::size_t k = begin; k < end; ++k) {
            // Uses the row up, so a range can be written only once. The rows vector keeps its
            // length, which the export still needs for the count.
            const T record = package_record<T>(rows[k]);
            if (k > begin) sink.literal(",");
            record_writer::put_break(1, sink);
            record_writer::put(o, record);
        }
    }
    // Each part opens with "[", and a later one has it replaced by the comma that separates it
    // from the part before. Such a part must hold at least one row, or the comma would stand
    // alone; the bounds in write_rows see to that.
    if (begin > 0) out[0] = ',';
    return out;
}

// A section of many rows (a user's words can be tens of megabytes of text)
// is written in parts at once; the parts' texts join into the same bytes.
constexpr std::size_t kRowsPerPart = 2000;
// These work beside the calling thread, so a section has at most 8 parts.
constexpr unsigned kWritingHelpers = 7;

template <Record T>
std::string write_rows(Runtime& rt, Rows& rows) {
    // Rounded down, so a part never has fewer than 2000 rows unless it is the only one: 3999 rows
    // give 1 part, 5000 give 2, and from 16000 on there are 8. An empty section still gets one
    // part, which supplies the "[".
    const std::size_t parts = std::clamp<std::size_t>(rows.size() / kRowsPerPart, 1, kWritingHelpers + 1);
    std::vector<std::string> texts(parts);
    std::vector<std::exception_ptr> errors(parts);
    // Neighbouring parts share a bound, so the ranges cover every row once without overlap: 5000
    // rows in 2 parts give 0, 2500 and 5000. That is also why the workers can empty their rows
    // without a lock.
    auto bound = [&](std::size_t part) { return rows.size() * part / parts; };
    parallel_for(rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t part) {
        try {
            texts[part] = write_row_part<T>(rows, bound(part), bound(part + 1));
        } catch (...) {
            // Kept in the part's own slot, so the other parts run to their end and the choice of
            // error does not depend on which thread was faster.
            errors[part] = std::current_exception();
        }
    });
    // The first bad row in the section's order decides the failure.
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    // An empty section becomes "[]" on one line; otherwise the bracket goes on a line of its own.
    const std::string_view close = rows.empty() ? "]" : "\n]";
    if (parts == 1) return std::move(texts[0]) + std::string(close);
    // The parts are copied into the joined text at once too: one thread
    // copying tens of megabytes into fresh pages took most of the writing.
    std::vector<std::size_t> offsets(parts + 1, 0);
    // Running sums of the part sizes: 10, 20 and 5 bytes give 0, 10, 30 and 35. The last one is
    // where the closing text goes, and each copy has a target range of its own.
    for (std::size_t i = 0; i < parts; ++i) offsets[i + 1] = offsets[i] + texts[i].size();
    std::string out(offsets[parts] + close.size(), '\0');
    parallel_for(rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t i) {
        std::memcpy(out.data() + offsets[i], texts[i].data(), texts[i].size());
        // Gives the part's memory back as soon as it is copied, not when all copies are done;
        // clear() would keep the capacity.
        std::string().swap(texts[i]);
    });
    std::memcpy(out.data() + offsets[parts], close.data(), close.size());
    return out;
}

// The records of the table sections: their keys name the columns read and
// the members written, in this order.
struct VocabEntry {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id, page;
    std::string word;
    std::optional<std::string> context, translation;
    PackageStamp created_at;
};
PAGELARK_RECORD(VocabEntry, id, note_id, page, word, context, translation, created_at)

struct StudyLog {
    std::string day, subject;
    std::int64_t minutes = 0;
    PackageStamp updated_at;
};
PAGELARK_RECORD(StudyLog, day, subject, minutes, updated_at)

struct ReadingEntry {
    std::int64_t note_id = 0;
    std::string status;
    PackageStamp finished_at, created_at;
};
PAGELARK_RECORD(ReadingEntry, note_id, status, finished_at, created_at)

struct WordCard {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> phonetic, definition, example, example_translation, remark, ai_fields;
    bool example_generated = false;
    std::string source;
    std::optional<std::string> book_key;
    std::optional<std::int64_t> note_id;
    std::string language;
    std::optional<std::string> context;
    float easiness = 0;
    std::int64_t interval = 0, repetitions = 0;
    std::string due;
    std::int64_t lapses = 0;
    PackageStamp last_review_at, created_at;
};
PAGELARK_RECORD(WordCard, id, word, phonetic, definition, example, example_translation, remark, ai_fields,
                example_generated, source, book_key, note_id, language, context, easiness, interval, repetitions, due,
                lapses, last_review_at, created_at)

struct ReviewEntry {
    std::int64_t word_id = 0, rating = 0;
    std::string mode;
    std::optional<float> easiness;
    std::optional<std::int64_t> interval;
    std::optional<std::string> due;
    PackageStamp created_at;
};
PAGELARK_RECORD(ReviewEntry, word_id, rating, mode, easiness, interval, due, created_at)

struct CommentEntry {
    std::int64_t id = 0, note_id = 0;
    std::optional<std::int64_t> parent_id;
    std::int64_t page_index = 0;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int64_t> start_offset, end_offset;
    std::string body;
    bool resolved = false;
    PackageStamp created_at;
};
PAGELARK_RECORD(CommentEntry, id, note_id, parent_id, page_index, quote, prefix, suffix, start_offset, end_offset,
                body, resolved, created_at)

struct TableSection {
    std::string_view member;
    std::string_view count_key;
    std::string_view sql;
    // The write_rows instance for the record that fits sql. Only the matching names tie the two
    // together, so renaming a field means changing its SELECT as well.
    std::string (*write)(Runtime&, Rows&);
};

// The order here is both the order of the statements and the order of the members in the result,
// so entries cannot be swapped freely. COALESCE stands where a NULL should become a default in a
// plain field, as with minutes; without it check_nulls would stop the export. Columns such as
// context go to optional fields and stay NULL.
const TableSection kTableSections[] = {
    {kVocabMember, "vocab",
     "SELECT id, note_id, page, word, context, translation, created_at FROM vocab_entries WHERE user_id = ? "
     "ORDER BY id",
     write_rows<VocabEntry>},
    {kStudyMember, "study_logs",
     "SELECT day, subject, COALESCE(minutes, 0) AS minutes, updated_at FROM study_logs WHERE user_id = ? ORDER BY "
     "day",
     write_rows<StudyLog>},
    {kReadingMember, "reading_status",
     "SELECT note_id, status, finished_at, created_at FROM reading_status WHERE user_id = ? ORDER BY note_id",
     write_rows<ReadingEntry>},
    {kWordsMember, "words",
     "SELECT id, word, phonetic, definition, example, example_translation, remark, ai_fields, example_generated, "
     // A card stored without a language is English.
     "source, book_key, note_id, COALESCE(language, 'en') AS language, context, easiness, `interval`, repetitions, "
     "due, lapses, last_review_at, created_at FROM words WHERE user_id = ? ORDER BY id",
     write_rows<WordCard>},
    {kReviewLogsMember, "review_logs",
     "SELECT word_id, COALESCE(rating, 0) AS rating, mode, easiness, `interval`, due, created_at FROM review_logs "
     "WHERE user_id = ? ORDER BY id",
     write_rows<ReviewEntry>},
    {kCommentsMember, "comments",
     "SELECT id, note_id, parent_id, COALESCE(page_index, 0) AS page_index, quote, prefix, suffix, start_offset, "
     "end_offset, body, COALESCE(resolved, 0) AS resolved, created_at FROM note_comments WHERE user_id = ? ORDER "
     "BY id",
     write_rows<CommentEntry>},
};

// The value must be a number: whatever is neither int64 nor uint64 is taken as a double. Keeping
// the integer kinds apart avoids rounding large counts through a double.
PyValue boost_number_as_py(const boost::json::value& v) {
    if (v.is_int64()) return PyValue(v.get_int64());
    if (v.is_uint64()) return PyValue(v.get_uint64());
    return PyValue(v.get_double());
}

// data is optional so that a NULL passes check_nulls and plugin_section can skip the row.
struct PluginRow {
    std::string key;
    std::optional<std::string> data;
    PackageSeconds updated_at;
};
PAGELARK_RECORD(PluginRow, key, data, updated_at)

struct PluginEntry {
    std::string key;
    boost::json::object stat;
    PackageSeconds updated_at;
    boost::json::value values;
};
PAGELARK_RECORD(PluginEntry, key, stat, updated_at, values)

void plugin_section(Rows& rows, DataSectionExport& out) {
    std::vector<PluginEntry> entries;
    std::int64_t exported = 0;
    for (auto& r : rows) {
        PluginRow row = package_record<PluginRow>(r);
        // The prefix is compared with case, and the underscore belongs to it: "plugin_x" passes,
        // "plugins" does not.
        if (row.key.size() < 7 || row.key.compare(0, 7, "plugin_") != 0) continue;
        // A NULL document reads like an empty one: such a row is left out
        // instead of failing every backup of its owner.
        const std::string_view data = row.data ? std::string_view(*row.data) : std::string_view();
        // A missing document is read as "{}", which parses but has no "value", so the row drops
        // out below without an error.
        auto doc = parse_package_json(data.empty() ? std::string_view("{}") : data);
        if (!doc || !doc->is_object()) continue;
        auto* value = doc->get_object().if_contains("value");
        if (!value || !value->is_object()) continue;
        auto& value_obj = value->get_object();
        // Starts with an empty stat and null values, so an entry lacking either, or with a stat
        // that is no object, is still exported.
        PluginEntry entry{std::move(row.key), {}, row.updated_at, nullptr};
        if (auto* stat = value_obj.if_contains("stat"); stat && stat->is_object()) entry.stat = stat->get_object();

        // Set anew for each exported row, so the last one leaves the total. Without an exported
        // row the key is absent, not zero.
        out.counts.set("plugin_data", ++exported);
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& m : entry.stat) members.push_back(&m);
        // Sorted through pointers, so the counts follow key order while the stat object keeps its
        // stored order. The pointers lead into entry.stat and are used up before entry is moved.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (const auto* m : members) {
            if (!m->value().is_number()) continue;
            PyValue n = boost_number_as_py(m->value());
            // The row's key leads the name: a stat of {"done": 3, "all": 5} under "plugin_x" gives
            // plugin_x_all = 5, then plugin_x_done = 3.
            out.counts.set(entry.key + "_" + std::string(m->key()), json_value_as_i64_or(&n, 0));
        }
        if (auto* values = value_obj.if_contains("values")) entry.values = std::move(*values);
        entries.push_back(std::move(entry));
    }
    out.sections.emplace_back(std::string(kPluginDataMember), record_text<record_style::indented>(entries));
}

// The habits member: the habits and the owner's time zone.
struct HabitPreferences {
    std::string timezone;
};
PAGELARK_RECORD(HabitPreferences, timezone)

struct HabitsMember {
    std::vector<BackupHabit> habits;
    HabitPreferences preferences;
};
PAGELARK_RECORD(HabitsMember, habits, preferences)

// A plan version as read.
struct ScheduleRow {
    // Takes the nullable columns as they are stored; export_habits_section then turns a NULL unit
    // into "" and the pauses text into an array.
    std::string habit_id;
    db::Date effective_from;
    std::string kind;
    float target = 0;
    std::optional<std::string> unit;
    std::string plan_type;
    std::optional<std::string> weekdays, pauses;
};
PAGELARK_RECORD(ScheduleRow, habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses)

struct HabitDayRow : BackupHabitDayHead {
    std::optional<std::string> plan_json;
};
PAGELARK_DERIVED_RECORD(HabitDayRow, BackupHabitDayHead, plan_json)

}  // namespace

// Keeps the stored order and drops single items, not the whole list: [{"from": "a", "to": "b"},
// {"from": "c", "to": ""}, 5] gives just the first object.
boost::json::array parse_pause_list(const std::optional<std::string>& text) {
    boost::json::array out;
    if (!text || text->empty()) return out;
    auto doc = parse_package_json(*text);
    if (!doc || !doc->is_array()) return out;
    for (auto& item : doc->get_array()) {
        if (!item.is_object()) continue;
        // Truth in the manner of Python: null, false, zero, and an empty text, array or object
        // count as false, and so does a missing key.
        auto truthy = [&](std::string_view k) {
            const auto* v = item.get_object().if_contains(k);
            if (!v) return false;
            switch (v->kind()) {
                case boost::json::kind::null: return false;
                case boost::json::kind::bool_: return v->get_bool();
                case boost::json::kind::int64: return v->get_int64() != 0;
                case boost::json::kind::uint64: return v->get_uint64() != 0;
                case boost::json::kind::double_: return v->get_double() != 0.0;
                case boost::json::kind::string: return !v->get_string().empty();
                case boost::json::kind::array: return !v->get_array().empty();
                case boost::json::kind::object: return !v->get_object().empty();
            }
            return false;
        };
        // The move comes after both tests because they read the item.
        if (truthy("from") && truthy("to")) out.push_back(std::move(item));
    }
    return out;
}

std::string write_habits_section(const HabitSectionExport& habits) {
    // Works on a copy of the habits, so the caller's export stays whole.
    return record_text<record_style::indented>(HabitsMember{habits.habits, {habits.timezone}});
}

std::string write_habit_days_section(const std::vector<BackupHabitDay>& days) {
    return record_text<record_style::indented>(days);
}

Task<HabitSectionExport> export_habits_section(db::Executor& ex, CallerId caller) {
    HabitSectionExport out;
    // The columns go by the keys of the written habit.
    auto habit_rows = co_await ex.fetch_all<db::Row>(
        "SELECT id AS habitId, name, COALESCE(icon, '') AS icon, COALESCE(color, '') AS color, COALESCE(group_name, "
        "'') AS `group`, COALESCE(prompt, '') AS prompt, favorite, show_in_todo AS showInTodo, COALESCE(sort_order, "
        "0) AS sortOrder, start_date AS startDate, end_date AS endDate, archived_at AS archivedAt, deleted_at AS "
        "deletedAt, from_template_id AS fromTemplateId, COALESCE(revision, 0) AS revision FROM habits WHERE "
        "user_id = ? ORDER BY sort_order, id",
        caller);
    out.habits.reserve(habit_rows.size());
    for (auto& r : habit_rows) out.habits.push_back({package_record<BackupHabitHead>(r), {}});
    std::unordered_map<std::string, std::vector<BackupHabitSchedule>> schedules;
    // An empty "IN ()" is not valid SQL, so a user without habits skips the statement.
    if (!out.habits.empty()) {
        std::string sql =
            "SELECT habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses FROM habit_schedules "
            "WHERE habit_id IN (";
        db::Params params;
        for (const auto& h : out.habits) params.emplace_back(h.habit_id);
        // The size is read before params is moved into the call. The order by effective_from makes
        // each habit's list grow in date order below, whichever habits the rows alternate between.
        sql += db::placeholders(params.size()) + ") ORDER BY effective_from, id";
        auto rows = co_await ex.fetch_all<db::Row>(sql, std::move(params));
        for (auto& r : rows) {
            ScheduleRow row = package_record<ScheduleRow>(r);
            schedules[row.habit_id].push_back({row.effective_from, std::move(row.kind), row.target,
                                               row.unit.value_or(""), std::move(row.plan_type),
                                               std::move(row.weekdays), parse_pause_list(row.pauses)});
        }
    }
    auto zone = co_await ex.fetch_optional<std::optional<std::string>>(
        "SELECT timezone FROM habit_preferences WHERE user_id = ? LIMIT 1", caller);
    // The outer optional is empty without a row, the inner one for a NULL column; both leave the
    // time zone as empty text.
    if (zone && *zone) out.timezone = **zone;
    for (auto& h : out.habits)
        if (auto it = schedules.find(h.habit_id); it != schedules.end()) h.schedules = std::move(it->second);

    auto day_rows = co_await ex.fetch_all<db::Row>(
        "SELECT habit_id, local_date, value, skipped, note, backfill, recorded_at, COALESCE(revision, 0) AS revision, "
        "plan_json FROM habit_days WHERE user_id = ? ORDER BY local_date",
        caller);
    out.days.reserve(day_rows.size());
    for (auto& r : day_rows) {
        HabitDayRow row = package_record<HabitDayRow>(r);
        // Moves only the base part out of row, so plan_json is still there for the lines below.
        BackupHabitDay d{std::move(static_cast<BackupHabitDayHead&>(row)), PyValue()};
        if (row.plan_json && !row.plan_json->empty()) {
            auto parsed = parse_py_json(*row.plan_json);
            // A plan that does not parse stays null and the day is exported all the same.
            if (parsed.ok()) d.plan = std::move(parsed.value);
        }
        out.days.push_back(std::move(d));
    }
    co_return out;
}

Task<DataSectionExport> export_user_data_sections(db::Executor& ex, Runtime& rt, CallerId caller) {
    DataSectionExport out;
    const OwnerKey owner = co_await current_owner_key();
    constexpr std::string_view kPluginSql =
        "SELECT `key`, data, updated_at FROM user_data WHERE user_id = ? ORDER BY `key`";
    // Each section is written while the next statement runs; the statements
    // still run one after another, in the same order.
    auto next = std::make_unique<Ahead<Rows>>(rt, ex.fetch_all<db::Row>(kTableSections[0].sql, caller), owner);
    // A catch block cannot co_await, so the error is held here and the statement in flight is
    // awaited after the block.
    std::exception_ptr failed;
    for (std::size_t i = 0; i < std::size(kTableSections) && !failed; ++i) {
        const TableSection& table = kTableSections[i];
        // Only this statement is in flight now, so its own failure can leave the function
        // directly.
        Rows rows = co_await *next;
        const std::string_view next_sql = i + 1 < std::size(kTableSections) ? kTableSections[i + 1].sql : kPluginSql;
        // The previous Ahead has been awaited by now, so replacing it cuts off nothing that still
        // runs.
        next = std::make_unique<Ahead<Rows>>(rt, ex.fetch_all<db::Row>(next_sql, caller), owner);
        try {
            // The lambda refers to table and rows in this coroutine's frame; they stay valid
            // because the coroutine waits here until the writing ends.
            std::string text = co_await rt.blocking([&] { return table.write(rt, rows); });
            // Counted after writing: the rows have lost their texts, but the vector has kept its
            // length.
            out.counts.set(table.count_key, static_cast<std::int64_t>(rows.size()));
            out.sections.emplace_back(std::string(table.member), std::move(text));
        } catch (...) {
            failed = std::current_exception();
        }
    }
    if (failed) co_await rethrow_after(*next, failed);
    Rows plugin_rows = co_await *next;
    // Follows the last plain statement, so the habits' own statements have the executor to
    // themselves while the plug-in rows are turned into text.
    auto habits_ahead = std::make_unique<Ahead<HabitSectionExport>>(rt, export_habits_section(ex, caller), owner);
    try {
        plugin_section(plugin_rows, out);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_await rethrow_after(*habits_ahead, failed);
    auto habits = co_await *habits_ahead;
    out.counts.set("habits", static_cast<std::int64_t>(habits.habits.size()));
    out.counts.set("habit_days", static_cast<std::int64_t>(habits.days.size()));
    out.sections.emplace_back(std::string(kHabitsMember), write_habits_section(habits));
    out.sections.emplace_back(std::string(kHabitDaysMember), write_habit_days_section(habits.days));
    co_return out;
}

// Runs on the pool and not in a transaction, so a change made between two statements can show in
// one section and be absent from another.
Task<DataSectionExport> export_user_data_sections(Process& state, CallerId caller) {
    co_return co_await export_user_data_sections(state.pool, state.runtime, caller);
}

}  // namespace pagelark::services::backup
