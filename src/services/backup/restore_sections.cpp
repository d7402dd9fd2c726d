/*
 * Writes the word, vocabulary, study, reading, comment, review and plugin records of a package
 * into one user's tables, inside a transaction the caller owns. Rows get new ids on insert, so ids
 * found in the records are translated: notes through the caller's map, words and comments through
 * maps filled while those rows go in. The order therefore matters: words precede review logs, and
 * replies are linked to their parents only once the comments are in. Records that are not objects
 * or lack a field their section requires are passed over, while other missing values become NULL
 * or a default.
 */
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "services/backup/restore_steps.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

namespace {

// A plugin's stored data: the package's stat and values as given.
struct PluginDataValue {
    PyValue stat;
    PyValue values;
};
PAGELARK_RECORD(PluginDataValue, stat, values)

struct PluginDataDoc {
    // The pair sits one level down, inside value, rather than at the top of the stored document.
    PluginDataValue value;
};
PAGELARK_RECORD(PluginDataDoc, value)

using Sections = std::map<std::string, std::vector<PyValue>, std::less<>>;

// A missing section gives a shared empty vector, so the loops below need no check of their own.
// The result is a reference into the map or to that static, hence no record is copied and the map
// must outlive its use.
const std::vector<PyValue>& section(const Sections& sections, std::string_view key) {
    static const std::vector<PyValue> kNone;
    auto it = sections.find(key);
    return it == sections.end() ? kNone : it->second;
}

// Present and not null.
const PyValue* present(const PyValue& record, std::string_view key) {
    const PyValue* v = record.find(key);
    return v && !v->is_null() ? v : nullptr;
}

// Only absence and null give none. A falsy value such as 0 or false is still turned into text,
// unlike in truthy_text_or.
std::optional<std::string> opt_text(const PyValue& record, std::string_view key) {
    const PyValue* v = present(record, key);
    if (!v) return std::nullopt;
    return json_value_to_front_matter_text(*v);
}

// Falsy values give none, so 0 is stored as NULL. A truthy value that is no number, such as "abc",
// gives 0 through the fallback.
std::optional<std::int64_t> opt_int(const PyValue& record, std::string_view key) {
    const PyValue* v = record.find(key);
    if (!json_value_truthy(v)) return std::nullopt;
    return json_value_as_i64_or(v, 0);
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(utf8::take_chars(text, n)); }

// The member's text cut to n characters when truthy, else the fallback.
std::string truthy_text_or(const PyValue& record, std::string_view key, std::size_t n, std::string_view fallback) {
    const PyValue* v = record.find(key);
    if (!json_value_truthy(v)) return std::string(fallback);
    return first_chars(json_value_to_front_matter_text(*v), n);
}

// The trimmed "word" text, empty when absent.
std::string word_text(const PyValue& record) {
    // Tested for presence and not for truth, so a word given as 0 or false is not dropped for
    // being falsy.
    const PyValue* v = present(record, "word");
    if (!v) return {};
    return std::string(utf8::trim(json_value_to_front_matter_text(*v), true));
}

bool truthy(const PyValue& record, std::string_view key) { return json_value_truthy(record.find(key)); }

std::optional<WallTime> datetime(const PyValue& record, std::string_view key) {
    return json_value_as_datetime(record.find(key));
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. The bound is 2^63, because the largest int64 has no exact double; that
// is why it is compared with >=. The cast drops the fraction: 7.9 gives 7 and -7.9 gives -7.
std::int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

// Keeps 0 apart from "no id", which json_value_as_i64_or with a fallback of 0 cannot do. The word
// and comment maps are both filled and searched through this function, so 7 and "7" meet under the
// same key.
std::optional<std::int64_t> json_value_as_id(const PyValue* value) {
    if (!value) return std::nullopt;
    switch (value->kind()) {
        case PyValue::Kind::Int: return value->as_int();
        case PyValue::Kind::Float: return saturate(value->as_float());
        case PyValue::Kind::Big:
            // The digits are not parsed: a leading minus selects the lowest int64 and anything
            // else the highest.
            return value->as_big().starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                                    : std::numeric_limits<std::int64_t>::max();
        case PyValue::Kind::Bool: return value->as_bool() ? 1 : 0;
        case PyValue::Kind::Str: {
            // Text is read as a float first, so " 12.7 " gives 12 and "1e3" gives 1000, while
            // "abc" gives none.
            auto d = parse_float_word(utf8::trim(value->as_str(), true));
            if (!d) return std::nullopt;
            return saturate(*d);
        }
        default: return std::nullopt;
    }
}

// A note that was not restored gives none, just like a missing id. Callers differ in what they do
// then: words and vocabulary keep the row with a NULL note, reading status and comments drop the
// record.
std::optional<std::int64_t> lookup_restored_note_id(const NoteIdMap& note_ids, const PyValue* value) {
    std::int64_t old = json_value_as_i64_or(value, 0);
    if (old == 0) return std::nullopt;
    auto it = note_ids.find(old);
    if (it == note_ids.end()) return std::nullopt;
    return it->second;
}

Task<void> restore_data_sections(db::Executor& tx, CallerId caller, const Sections& sections,
                                 const NoteIdMap& note_ids, const std::vector<PyValue>& plugin_data,
                                 const Clock& clock) {
    // Word ids of the package mapped to the ids of the inserted rows; the review logs further down
    // depend on it.
    std::unordered_map<std::int64_t, std::int64_t> word_ids;
    for (const auto& r : section(sections, "words")) {
        if (!r.is_obj()) continue;
        std::string word = word_text(r);
        if (word.empty()) continue;
        const PyValue* language = r.find("language");
        // Only these three exact texts are accepted. Another spelling such as "EN", or a value
        // that is not text, leaves "en".
        std::string lang = "en";
        if (language && language->is_str() &&
            (language->as_str() == "en" || language->as_str() == "ko" || language->as_str() == "ja"))
            lang = language->as_str();
        // A falsy due date becomes today by the given clock. A longer text keeps its first 10
        // characters, so "2024-05-01T08:00:00" is stored as "2024-05-01".
        std::string due;
        if (truthy(r, "due"))
            due = first_chars(json_value_to_front_matter_text(*r.find("due")), 10);
        else
            due = today_cst_string(clock);
        // Arguments bind by position and must follow the column list. An easiness of numeric 0
        // becomes 2.5, since the reader treats that zero as missing.
        auto res = co_await tx.execute(
            "INSERT INTO words (user_id, word, phonetic, definition, example, example_translation, remark, "
            "example_note_id, ai_fields, example_generated, source, book_key, note_id, context, language, easiness, "
            "`interval`, repetitions, due, lapses, last_review_at, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            caller, first_chars(word, 64), opt_text(r, "phonetic"), opt_text(r, "definition"), opt_text(r, "example"),
            opt_text(r, "example_translation"), opt_text(r, "remark"),
            lookup_restored_note_id(note_ids, r.find("example_note_id")), opt_text(r, "ai_fields"),
            truthy(r, "example_generated"), truthy_text_or(r, "source", 16, "manual"), opt_text(r, "book_key"),
            lookup_restored_note_id(note_ids, r.find("note_id")), opt_text(r, "context"), lang,
            json_value_as_f64_or(r.find("easiness"), 2.5), json_value_as_i64_or(r.find("interval"), 0),
            json_value_as_i64_or(r.find("repetitions"), 0), due, json_value_as_i64_or(r.find("lapses"), 0),
            datetime(r, "last_review_at"), datetime(r, "created_at"));
        // A word without a readable id is still inserted, but no review log can find it. If two
        // records share an old id, the later one takes over the mapping.
        if (auto old = json_value_as_id(r.find("id")))
            word_ids[*old] = static_cast<std::int64_t>(res.last_insert_id);
    }

    // No id map is kept for these rows, because no later section refers to them.
    for (const auto& r : section(sections, "vocab")) {
        if (!r.is_obj()) continue;
        std::string word = word_text(r);
        if (word.empty()) continue;
        co_await tx.execute(
            "INSERT INTO vocab_entries (user_id, word, page, context, translation, note_id, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            caller, first_chars(word, 64), opt_int(r, "page"), opt_text(r, "context"), opt_text(r, "translation"),
            lookup_restored_note_id(note_ids, r.find("note_id")), datetime(r, "created_at"));
    }

    for (const auto& r : section(sections, "study_logs")) {
        if (!r.is_obj()) continue;
        const PyValue* day_value = present(r, "day");
        if (!day_value) continue;
        std::string day = first_chars(json_value_to_front_matter_text(*day_value), 10);
        if (day.empty()) continue;
        // Negative minutes are raised to 0, so -15 stores 0. The explicit template type is needed
        // because the literal 0 is an int and std::max wants both arguments alike.
        co_await tx.execute(
            "INSERT INTO study_logs (user_id, day, subject, minutes, updated_at) VALUES (?, ?, ?, ?, ?)", caller, day,
            truthy_text_or(r, "subject", 32, "未命名"), std::max<std::int64_t>(0, json_value_as_i64_or(r.find("minutes"), 0)),
            datetime(r, "updated_at"));
    }

    for (const auto& r : section(sections, "reading_status")) {
        if (!r.is_obj()) continue;
        auto note = lookup_restored_note_id(note_ids, r.find("note_id"));
        // The status belongs to a note, so without a restored note there is nothing to attach it
        // to.
        if (!note) continue;
        co_await tx.execute(
            "INSERT INTO reading_status (user_id, note_id, status, finished_at, created_at) VALUES (?, ?, ?, ?, ?)",
            caller, *note, truthy_text_or(r, "status", 16, "reading"), datetime(r, "finished_at"),
            datetime(r, "created_at"));
    }

    std::unordered_map<std::int64_t, std::int64_t> comment_ids;
    // Each pair holds the new id of a reply and the parent value as the package gave it, still in
    // old ids.
    std::vector<std::pair<std::int64_t, PyValue>> replies;
    for (const auto& r : section(sections, "comments")) {
        if (!r.is_obj()) continue;
        auto note = lookup_restored_note_id(note_ids, r.find("note_id"));
        if (!note) continue;
        std::string body;
        if (truthy(r, "body")) body = json_value_to_front_matter_text(*r.find("body"));
        // The parent starts as NULL because it may come later in the section and have no new id
        // yet.
        auto res = co_await tx.execute(
            "INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, "
            "end_offset, body, resolved, created_at) VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            *note, caller, json_value_as_i64_or(r.find("page_index"), 0), opt_text(r, "quote"), opt_text(r, "prefix"),
            opt_text(r, "suffix"), opt_int(r, "start_offset"), opt_int(r, "end_offset"),
            body,
            truthy(r, "resolved"), datetime(r, "created_at"));
        const auto new_id = static_cast<std::int64_t>(res.last_insert_id);
        if (auto old = json_value_as_id(r.find("id"))) comment_ids[*old] = new_id;
        if (const PyValue* parent = present(r, "parent_id")) replies.emplace_back(new_id, *parent);
    }
    // Second pass, once comment_ids is complete. If old comment 5 replies to old comment 9 and
    // they were inserted as 101 and 102, replies holds (101, 9) and the update sets the parent of
    // 101 to 102.
    for (const auto& [id, parent_value] : replies) {
        // Stays empty when the parent was skipped or its id is unreadable; the update then writes
        // NULL and the reply stands as a top-level comment.
        std::optional<std::int64_t> parent;
        if (auto old = json_value_as_id(&parent_value))
            if (auto it = comment_ids.find(*old); it != comment_ids.end()) parent = it->second;
        co_await tx.execute("UPDATE note_comments SET parent_id = ? WHERE id = ?", parent, id);
    }

    for (const auto& r : section(sections, "review_logs")) {
        if (!r.is_obj()) continue;
        auto old = json_value_as_id(r.find("word_id"));
        if (!old) continue;
        auto it = word_ids.find(*old);
        // A log whose word was not restored has no row to point at and is dropped.
        if (it == word_ids.end()) continue;
        const PyValue* easiness = r.find("easiness");
        // Only true numbers are taken here. Text and booleans leave NULL, and 0 is stored as 0
        // instead of giving way to a default as it does for words.
        std::optional<double> ease;
        if (easiness && easiness->is_int()) ease = static_cast<double>(easiness->as_int());
        if (easiness && easiness->is_float()) ease = easiness->as_float();
        if (easiness && easiness->is_big()) ease = std::stod(easiness->as_big());
        // The rating is forced into 1 to 4: a missing one or numeric 0 gives 3, 9 gives 4 and -2
        // gives 1.
        co_await tx.execute(
            "INSERT INTO review_logs (user_id, word_id, rating, mode, easiness, `interval`, due, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            caller, it->second, std::clamp<std::int64_t>(json_value_as_i64_or(r.find("rating"), 3), 1, 4),
            truthy_text_or(r, "mode", 8, "flip"), ease, opt_int(r, "interval"), opt_text(r, "due"),
            datetime(r, "created_at"));
    }

    for (const auto& r : plugin_data) {
        if (!r.is_obj()) continue;
        const PyValue* key = r.find("key");
        if (!json_value_truthy(key)) continue;
        std::string key_text = json_value_to_front_matter_text(*key);
        // Limits the insert to plugin entries, so a package cannot write other keys of user_data
        // through this path. The prefix is tested on the full key, before the cut to 64
        // characters.
        if (!key_text.starts_with("plugin_")) continue;
        const PyValue* stat = r.find("stat");
        // For values only absence counts: an empty array is kept as given, whereas stat goes by
        // truth.
        const PyValue* values = r.find("values");
        // An absent or empty stat is stored as an empty one.
        PluginDataDoc data{{json_value_truthy(stat) ? *stat : PyValue(PyValue::Object{}), values ? *values : PyValue()}};
        co_await tx.execute("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, ?, ?, ?)", caller,
                            first_chars(key_text, 64), render_json_as_yaml_value(pagelark::to_py(data)),
                            datetime(r, "updated_at"));
    }
}

}  // namespace pagelark::services::backup
