#include "services/backup/package_sections.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include "core/ahead.hpp"
#include "core/parallel_for.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/habits/habit_rules.hpp"
#include "state.hpp"

namespace pagelark::services::backup {

namespace {

// The language of a word card stored without one.
constexpr std::string_view kNullWordLanguage = "en";

[[noreturn]] void null_column(const db::Row& r, std::size_t i) {
    throw db::DbError("unexpected NULL in column " + r.column(i).name);
}

// Typed cell readers: a NULL where the export needs a value fails the export.
std::int64_t req_int(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    return r.get<std::int64_t>(i);
}
std::optional<std::int64_t> opt_int(const db::Row& r, std::size_t i) { return r.get<std::optional<std::int64_t>>(i); }
std::string req_text(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    return r.get<std::string>(i);
}
std::optional<std::string> opt_text(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) return std::nullopt;
    return r.get<std::string>(i);
}
// A text cell written without a copy when the row holds it as text (the
// sections write every cell of many rows); other kinds go through the decoder.
void put_text(IndentedJson& j, const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    const auto* s = std::get_if<std::string>(&r.value(i));
    if (s && r.column(i).kind == db::ColumnKind::Text)
        j.string(*s);
    else
        j.string(r.get<std::string>(i));
}
void put_opt_text(IndentedJson& j, const db::Row& r, std::size_t i) {
    if (r.is_null(i))
        j.null();
    else
        put_text(j, r, i);
}
bool req_bool(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    return r.get<bool>(i);
}
float req_float(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    return r.get<float>(i);
}
std::optional<float> opt_float(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) return std::nullopt;
    return r.get<float>(i);
}
// A zero date-time reads as NULL.
std::optional<db::DateTime> opt_datetime(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) return std::nullopt;
    auto t = r.get<db::DateTime>(i);
    if (t.year == 0 && t.month == 0 && t.day == 0) return std::nullopt;
    return t;
}
db::Date req_date(const db::Row& r, std::size_t i) {
    if (r.is_null(i)) null_column(r, i);
    return r.get<db::Date>(i);
}

void put_opt_float(IndentedJson& j, const std::optional<float>& f) {
    if (f)
        j.number(static_cast<double>(*f));
    else
        j.null();
}

using Rows = std::vector<db::Row>;

// Throws `failed` once the task in flight has finished: the executor may be
// a transaction that the caller then ends.
template <class T>
Task<void> rethrow_after(Ahead<T>& in_flight, std::exception_ptr failed) {
    try {
        co_await in_flight;
    } catch (...) {
    }
    std::rethrow_exception(failed);
}

using RecordWriter = void (*)(IndentedJson&, const db::Row&);

// Room for rows [begin, end) of a section: their texts plus a line per cell.
// Reserved at once, the text is not copied again on each doubling (those
// copies and the fresh pages they touch were most of a section's cost).
std::size_t section_size_hint(const Rows& rows, std::size_t begin, std::size_t end) {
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
std::string write_row_part(const Rows& rows, std::size_t begin, std::size_t end, RecordWriter record) {
    std::string out;
    out.reserve(section_size_hint(rows, begin, end));
    IndentedJson j(out);
    j.begin_array();
    for (std::size_t k = begin; k < end; ++k) {
        j.begin_object();
        record(j, rows[k]);
        j.end_object();
    }
    if (begin > 0) out[0] = ',';
    return out;
}

// A section of many rows (a user's words can be tens of megabytes of text)
// is written in parts at once; the parts' texts join into the same bytes.
constexpr std::size_t kRowsPerPart = 2000;
constexpr unsigned kWritingHelpers = 7;

std::string write_rows(Runtime& rt, const Rows& rows, RecordWriter record) {
    const std::size_t parts = std::clamp<std::size_t>(rows.size() / kRowsPerPart, 1, kWritingHelpers + 1);
    std::vector<std::string> texts(parts);
    std::vector<std::exception_ptr> errors(parts);
    auto bound = [&](std::size_t part) { return rows.size() * part / parts; };
    parallel_for(rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t part) {
        try {
            texts[part] = write_row_part(rows, bound(part), bound(part + 1), record);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    });
    // The first bad row in the section's order decides the failure.
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    const std::string_view close = rows.empty() ? "]" : "\n]";
    if (parts == 1) return std::move(texts[0]) + std::string(close);
    // The parts are copied into the joined text at once too: one thread
    // copying tens of megabytes into fresh pages took most of the writing.
    std::vector<std::size_t> offsets(parts + 1, 0);
    for (std::size_t i = 0; i < parts; ++i) offsets[i + 1] = offsets[i] + texts[i].size();
    std::string out(offsets[parts] + close.size(), '\0');
    parallel_for(rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t i) {
        std::memcpy(out.data() + offsets[i], texts[i].data(), texts[i].size());
        std::string().swap(texts[i]);
    });
    std::memcpy(out.data() + offsets[parts], close.data(), close.size());
    return out;
}

void vocab_record(IndentedJson& j, const db::Row& r) {
    j.key("id"); j.integer(req_int(r, 0));
    j.key("note_id"); j.opt_integer(opt_int(r, 1));
    j.key("page"); j.opt_integer(opt_int(r, 2));
    j.key("word"); put_text(j, r, 3);
    j.key("context"); put_opt_text(j, r, 4);
    j.key("translation"); put_opt_text(j, r, 5);
    j.key("created_at"); j.opt_datetime(opt_datetime(r, 6));
}

void study_record(IndentedJson& j, const db::Row& r) {
    j.key("day"); put_text(j, r, 0);
    j.key("subject"); put_text(j, r, 1);
    j.key("minutes"); j.integer(req_int(r, 2));
    j.key("updated_at"); j.opt_datetime(opt_datetime(r, 3));
}

void reading_record(IndentedJson& j, const db::Row& r) {
    j.key("note_id"); j.integer(req_int(r, 0));
    j.key("status"); put_text(j, r, 1);
    j.key("finished_at"); j.opt_datetime(opt_datetime(r, 2));
    j.key("created_at"); j.opt_datetime(opt_datetime(r, 3));
}

void word_record(IndentedJson& j, const db::Row& r) {
    j.key("id"); j.integer(req_int(r, 0));
    j.key("word"); put_text(j, r, 1);
    j.key("phonetic"); put_opt_text(j, r, 2);
    j.key("definition"); put_opt_text(j, r, 3);
    j.key("example"); put_opt_text(j, r, 4);
    j.key("example_translation"); put_opt_text(j, r, 5);
    j.key("remark"); put_opt_text(j, r, 6);
    j.key("ai_fields"); put_opt_text(j, r, 7);
    j.key("example_generated"); j.boolean(req_bool(r, 8));
    j.key("source"); put_text(j, r, 9);
    j.key("book_key"); put_opt_text(j, r, 10);
    j.key("note_id"); j.opt_integer(opt_int(r, 11));
    j.key("language");
    if (r.is_null(12))
        j.string(kNullWordLanguage);
    else
        put_text(j, r, 12);
    j.key("context"); put_opt_text(j, r, 13);
    j.key("easiness"); j.number(static_cast<double>(req_float(r, 14)));
    j.key("interval"); j.integer(req_int(r, 15));
    j.key("repetitions"); j.integer(req_int(r, 16));
    j.key("due"); put_text(j, r, 17);
    j.key("lapses"); j.integer(req_int(r, 18));
    j.key("last_review_at"); j.opt_datetime(opt_datetime(r, 19));
    j.key("created_at"); j.opt_datetime(opt_datetime(r, 20));
}

void review_record(IndentedJson& j, const db::Row& r) {
    j.key("word_id"); j.integer(req_int(r, 0));
    j.key("rating"); j.integer(req_int(r, 1));
    j.key("mode"); put_text(j, r, 2);
    j.key("easiness"); put_opt_float(j, opt_float(r, 3));
    j.key("interval"); j.opt_integer(opt_int(r, 4));
    j.key("due"); put_opt_text(j, r, 5);
    j.key("created_at"); j.opt_datetime(opt_datetime(r, 6));
}

void comment_record(IndentedJson& j, const db::Row& r) {
    j.key("id"); j.integer(req_int(r, 0));
    j.key("note_id"); j.integer(req_int(r, 1));
    j.key("parent_id"); j.opt_integer(opt_int(r, 2));
    j.key("page_index"); j.integer(req_int(r, 3));
    j.key("quote"); put_opt_text(j, r, 4);
    j.key("prefix"); put_opt_text(j, r, 5);
    j.key("suffix"); put_opt_text(j, r, 6);
    j.key("start_offset"); j.opt_integer(opt_int(r, 7));
    j.key("end_offset"); j.opt_integer(opt_int(r, 8));
    j.key("body"); put_text(j, r, 9);
    j.key("resolved"); j.boolean(req_int(r, 10) != 0);
    j.key("created_at"); j.opt_datetime(opt_datetime(r, 11));
}

struct TableSection {
    std::string_view member;
    std::string_view count_key;
    std::string_view sql;
    void (*record)(IndentedJson&, const db::Row&);
};

const TableSection kTableSections[] = {
    {"vocab.json", "vocab",
     "SELECT id, note_id, page, word, context, translation, created_at FROM vocab_entries WHERE user_id = ? "
     "ORDER BY id",
     vocab_record},
    {"study.json", "study_logs",
     "SELECT day, subject, COALESCE(minutes, 0) AS minutes, updated_at FROM study_logs WHERE user_id = ? ORDER BY "
     "day",
     study_record},
    {"reading.json", "reading_status",
     "SELECT note_id, status, finished_at, created_at FROM reading_status WHERE user_id = ? ORDER BY note_id",
     reading_record},
    {"words.json", "words",
     "SELECT id, word, phonetic, definition, example, example_translation, remark, ai_fields, example_generated, "
     "source, book_key, note_id, language, context, easiness, `interval`, repetitions, due, lapses, "
     "last_review_at, created_at FROM words WHERE user_id = ? ORDER BY id",
     word_record},
    {"review_logs.json", "review_logs",
     "SELECT word_id, COALESCE(rating, 0) AS rating, mode, easiness, `interval`, due, created_at FROM review_logs "
     "WHERE user_id = ? ORDER BY id",
     review_record},
    {"comments.json", "comments",
     "SELECT id, note_id, parent_id, COALESCE(page_index, 0) AS page_index, quote, prefix, suffix, start_offset, "
     "end_offset, body, COALESCE(resolved, 0) AS resolved, created_at FROM note_comments WHERE user_id = ? ORDER "
     "BY id",
     comment_record},
};

PyValue boost_number_as_py(const boost::json::value& v) {
    if (v.is_int64()) return PyValue(v.get_int64());
    if (v.is_uint64()) return PyValue(v.get_uint64());
    return PyValue(v.get_double());
}

void plugin_section(const Rows& rows, DataSectionExport& out) {
    std::string text;
    IndentedJson j(text);
    j.begin_array();
    std::int64_t exported = 0;
    static const boost::json::value kNull;
    for (const auto& r : rows) {
        std::string key = req_text(r, 0);
        if (key.size() < 7 || key.compare(0, 7, "plugin_") != 0) continue;
        // A NULL document reads like an empty one: such a row is left out
        // instead of failing every backup of its owner.
        std::string data = opt_text(r, 1).value_or("");
        auto doc = parse_package_json(data.empty() ? std::string_view("{}") : std::string_view(data));
        if (!doc || !doc->is_object()) continue;
        const auto* value = doc->get_object().if_contains("value");
        if (!value || !value->is_object()) continue;
        const auto& value_obj = value->get_object();
        boost::json::object empty_stat;
        const auto* stat_member = value_obj.if_contains("stat");
        const boost::json::object& stat =
            stat_member && stat_member->is_object() ? stat_member->get_object() : empty_stat;

        out.counts.set("plugin_data", ++exported);
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& m : stat) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (const auto* m : members) {
            if (!m->value().is_number()) continue;
            PyValue n = boost_number_as_py(m->value());
            out.counts.set(key + "_" + std::string(m->key()), json_value_as_i64_or(&n, 0));
        }
        auto updated = opt_datetime(r, 2);
        const auto* values = value_obj.if_contains("values");

        j.begin_object();
        j.key("key"); j.string(key);
        j.key("stat"); j.value(boost::json::value(stat));
        j.key("updated_at");
        if (updated)
            j.datetime_seconds(*updated);
        else
            j.null();
        j.key("values"); j.value(values ? *values : kNull);
        j.end_object();
    }
    j.end_array();
    out.sections.emplace_back("plugin_data.json", std::move(text));
}

void write_habit(IndentedJson& j, const BackupHabit& h) {
    j.begin_object();
    j.key("habitId"); j.string(h.habit_id);
    j.key("name"); j.string(h.name);
    j.key("icon"); j.string(h.icon);
    j.key("color"); j.string(h.color);
    j.key("group"); j.string(h.group);
    j.key("prompt"); j.string(h.prompt);
    j.key("favorite"); j.boolean(h.favorite);
    j.key("showInTodo"); j.boolean(h.show_in_todo);
    j.key("sortOrder"); j.integer(h.sort_order);
    j.key("startDate"); j.date(h.start_date);
    j.key("endDate");
    if (h.end_date)
        j.date(*h.end_date);
    else
        j.null();
    j.key("archivedAt");
    if (h.archived_at)
        j.datetime_seconds(*h.archived_at);
    else
        j.null();
    j.key("deletedAt");
    if (h.deleted_at)
        j.datetime_seconds(*h.deleted_at);
    else
        j.null();
    j.key("fromTemplateId"); j.opt_string(h.from_template_id);
    j.key("revision"); j.integer(h.revision);
    j.key("schedules");
    j.begin_array();
    for (const auto& s : h.schedules) {
        j.begin_object();
        j.key("effectiveFrom"); j.date(s.effective_from);
        j.key("kind"); j.string(s.kind);
        j.key("target"); j.number(static_cast<double>(s.target));
        j.key("unit"); j.string(s.unit);
        j.key("planType"); j.string(s.plan_type);
        j.key("weekdays"); j.opt_string(s.weekdays);
        j.key("pauses"); j.value(boost::json::value(s.pauses));
        j.end_object();
    }
    j.end_array();
    j.end_object();
}

}  // namespace

boost::json::array parse_pause_list(const std::optional<std::string>& text) {
    boost::json::array out;
    if (!text || text->empty()) return out;
    auto doc = parse_package_json(*text);
    if (!doc || !doc->is_array()) return out;
    for (auto& item : doc->get_array()) {
        if (!item.is_object()) continue;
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
        if (truthy("from") && truthy("to")) out.push_back(std::move(item));
    }
    return out;
}

std::string write_habits_section(const HabitSectionExport& habits) {
    std::string out;
    IndentedJson j(out);
    j.begin_object();
    j.key("habits");
    j.begin_array();
    for (const auto& h : habits.habits) write_habit(j, h);
    j.end_array();
    j.key("preferences");
    j.begin_object();
    j.key("timezone"); j.string(habits.timezone);
    j.end_object();
    j.end_object();
    return out;
}

std::string write_habit_days_section(const std::vector<BackupHabitDay>& days) {
    std::string out;
    IndentedJson j(out);
    j.begin_array();
    for (const auto& d : days) {
        j.begin_object();
        j.key("habitId"); j.string(d.habit_id);
        j.key("localDate"); j.date(d.local_date);
        j.key("value"); j.number(static_cast<double>(d.value));
        j.key("skipped"); j.boolean(d.skipped);
        j.key("note"); j.opt_string(d.note);
        j.key("backfill"); j.boolean(d.backfill);
        j.key("recordedAt");
        if (d.recorded_at)
            j.datetime_seconds(*d.recorded_at);
        else
            j.null();
        j.key("revision"); j.integer(d.revision);
        j.key("plan"); j.value(d.plan);
        j.end_object();
    }
    j.end_array();
    return out;
}

Task<HabitSectionExport> export_habits_section(db::Executor& ex, std::int64_t user_id) {
    HabitSectionExport out;
    auto habit_rows = co_await ex.fetch_all<db::Row>(
        "SELECT id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, start_date, end_date, "
        "archived_at, deleted_at, from_template_id, revision FROM habits WHERE user_id = ? ORDER BY sort_order, id",
        user_id);
    std::unordered_map<std::string, std::vector<BackupHabitSchedule>> schedules;
    if (!habit_rows.empty()) {
        std::string sql =
            "SELECT habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses FROM habit_schedules "
            "WHERE habit_id IN (";
        db::Params params;
        for (const auto& h : habit_rows) params.emplace_back(req_text(h, 0));
        sql += db::placeholders(params.size()) + ") ORDER BY effective_from, id";
        auto rows = co_await ex.fetch_all<db::Row>(sql, std::move(params));
        for (const auto& r : rows) {
            BackupHabitSchedule s;
            s.effective_from = req_date(r, 1);
            s.kind = req_text(r, 2);
            s.target = req_float(r, 3);
            s.unit = opt_text(r, 4).value_or("");
            s.plan_type = req_text(r, 5);
            s.weekdays = opt_text(r, 6);
            s.pauses = parse_pause_list(opt_text(r, 7));
            schedules[req_text(r, 0)].push_back(std::move(s));
        }
    }
    auto zone = co_await ex.fetch_optional<std::optional<std::string>>(
        "SELECT timezone FROM habit_preferences WHERE user_id = ? LIMIT 1", user_id);
    if (zone && *zone) out.timezone = **zone;

    for (const auto& r : habit_rows) {
        BackupHabit h;
        h.habit_id = req_text(r, 0);
        h.name = req_text(r, 1);
        h.icon = opt_text(r, 2).value_or("");
        h.color = opt_text(r, 3).value_or("");
        h.group = opt_text(r, 4).value_or("");
        h.prompt = opt_text(r, 5).value_or("");
        h.favorite = req_bool(r, 6);
        h.show_in_todo = req_bool(r, 7);
        h.sort_order = opt_int(r, 8).value_or(0);
        h.start_date = req_date(r, 9);
        if (auto end = habits::row_get_end_date(r))
            h.end_date = db::Date{static_cast<int>(end->year()), static_cast<int>(static_cast<unsigned>(end->month())),
                                  static_cast<int>(static_cast<unsigned>(end->day()))};
        h.archived_at = opt_datetime(r, 11);
        h.deleted_at = opt_datetime(r, 12);
        h.from_template_id = opt_text(r, 13);
        h.revision = opt_int(r, 14).value_or(0);
        if (auto it = schedules.find(h.habit_id); it != schedules.end()) h.schedules = std::move(it->second);
        out.habits.push_back(std::move(h));
    }

    auto day_rows = co_await ex.fetch_all<db::Row>(
        "SELECT habit_id, local_date, plan_json, value, skipped, note, backfill, recorded_at, revision FROM "
        "habit_days WHERE user_id = ? ORDER BY local_date",
        user_id);
    out.days.reserve(day_rows.size());
    for (const auto& r : day_rows) {
        BackupHabitDay d;
        d.habit_id = req_text(r, 0);
        d.local_date = req_date(r, 1);
        if (auto plan = opt_text(r, 2); plan && !plan->empty()) {
            auto parsed = parse_py_json(*plan);
            if (parsed.ok()) d.plan = std::move(parsed.value);
        }
        d.value = req_float(r, 3);
        d.skipped = req_bool(r, 4);
        d.note = opt_text(r, 5);
        d.backfill = req_bool(r, 6);
        d.recorded_at = opt_datetime(r, 7);
        d.revision = opt_int(r, 8).value_or(0);
        out.days.push_back(std::move(d));
    }
    co_return out;
}

Task<DataSectionExport> export_user_data_sections(db::Executor& ex, Runtime& rt, std::int64_t user_id) {
    DataSectionExport out;
    constexpr std::string_view kPluginSql =
        "SELECT `key`, data, updated_at FROM user_data WHERE user_id = ? ORDER BY `key`";
    // Each section is written while the next statement runs; the statements
    // still run one after another, in the same order.
    auto next = std::make_unique<Ahead<Rows>>(ex.fetch_all<db::Row>(kTableSections[0].sql, user_id));
    std::exception_ptr failed;
    for (std::size_t i = 0; i < std::size(kTableSections) && !failed; ++i) {
        const TableSection& table = kTableSections[i];
        Rows rows = co_await *next;
        const std::string_view next_sql = i + 1 < std::size(kTableSections) ? kTableSections[i + 1].sql : kPluginSql;
        next = std::make_unique<Ahead<Rows>>(ex.fetch_all<db::Row>(next_sql, user_id));
        try {
            std::string text = co_await rt.blocking([&] { return write_rows(rt, rows, table.record); });
            out.counts.set(table.count_key, static_cast<std::int64_t>(rows.size()));
            out.sections.emplace_back(std::string(table.member), std::move(text));
        } catch (...) {
            failed = std::current_exception();
        }
    }
    if (failed) co_await rethrow_after(*next, failed);
    Rows plugin_rows = co_await *next;
    auto habits_ahead = std::make_unique<Ahead<HabitSectionExport>>(export_habits_section(ex, user_id));
    try {
        plugin_section(plugin_rows, out);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_await rethrow_after(*habits_ahead, failed);
    auto habits = co_await *habits_ahead;
    out.counts.set("habits", static_cast<std::int64_t>(habits.habits.size()));
    out.counts.set("habit_days", static_cast<std::int64_t>(habits.days.size()));
    out.sections.emplace_back("habits.json", write_habits_section(habits));
    out.sections.emplace_back("habits_days.json", write_habit_days_section(habits.days));
    co_return out;
}

Task<DataSectionExport> export_user_data_sections(AppState& state, std::int64_t user_id) {
    co_return co_await export_user_data_sections(state.pool, state.runtime, user_id);
}

}  // namespace pagelark::services::backup
