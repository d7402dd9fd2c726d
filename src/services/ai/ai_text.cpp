/*
 * Reads values out of free-form model answers and bounds them: items of the wrong type are
 * skipped, and texts are trimmed, compared in lower case and limited in number and length. The
 * list readers each clean one value, and normalize_search_conditions combines them into a complete
 * record. Names the user already has come back in the user's own spelling through a lower-case
 * lookup. Nothing is kept between calls, but the condition reader passes one questions list along,
 * so the order of its steps decides which questions find room.
 */
#include "services/ai/ai_text.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::ai {
namespace {

std::string_view trim(std::string_view s) { return utf8::trim(s); }

std::string lower(std::string_view s) { return unicode_lower(s); }

std::unordered_map<std::string, std::string> known_lookup(const std::vector<std::string>& known) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& k : known) out[lower(k)] = k;  // the later entry wins
    return out;
}

// Gives null for a value that is no object, which the readers below treat like a missing member.
const PyValue* member(const PyValue& obj, std::string_view key) { return obj.is_obj() ? obj.find(key) : nullptr; }

}  // namespace

// Text around the object does no harm: 'Sure: {"a": 1} done' yields {"a": 1}. With two separate
// objects the slice spans both and the text between them, so it does not parse and the result is
// empty.
std::optional<PyValue> extract_json_object(std::string_view answer) {
    auto first = answer.find('{');
    if (first == std::string_view::npos) return std::nullopt;
    auto last = answer.rfind('}');
    if (last == std::string_view::npos || last < first) return std::nullopt;
    auto parsed = parse_py_json(answer.substr(first, last - first + 1));
    if (!parsed || !parsed.value.is_obj()) return std::nullopt;
    return std::move(parsed.value);
}

std::string py_json_string_list(const std::vector<std::string>& items, std::size_t limit) {
    PyValue list = PyValue::array();
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) list.push(items[i]);
    return py_json_text(list, PyJsonStyle::Spaced);
}


std::vector<std::string> read_answer_list(std::string_view answer, std::string_view key, std::size_t max_items,
                                          std::size_t max_chars) {
    std::vector<PyValue> candidates;
    auto obj = extract_json_object(answer);
    const PyValue* list = obj ? obj->find(key) : nullptr;
    // An array under the key is used even when it is empty; the answer's lines are read only when
    // there is no such array.
    if (list && list->is_arr()) {
        candidates = list->as_arr();
    } else if (!trim(answer).empty()) {
        std::size_t start = 0;
        // Runs one step past the end so that a last line without a line break is collected too. In
        // "a\r\nb" the break at 1 yields "a", the one at 2 yields nothing because start is already
        // 2, and the end at 4 yields "b".
        for (std::size_t i = 0; i <= answer.size(); ++i) {
            if (i == answer.size() || answer[i] == '\r' || answer[i] == '\n') {
                if (i > start) candidates.emplace_back(answer.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& c : candidates) {
        if (out.size() >= max_items) break;
        if (!c.is_str()) continue;
        std::string_view t = trim(c.as_str());
        // Marks first, then numbering: "- 1. x" keeps "1. x".
        while (!t.empty()) {
            if (t.front() == '*' || t.front() == '-')
                t.remove_prefix(1);
            else if (t.starts_with("\u2022"))
                t.remove_prefix(3);
            else
                break;
        }
        while (!t.empty() && ((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) t.remove_prefix(1);
        t = trim(t);
        // The limit counts characters, not bytes, so Chinese text gets the same room as Latin
        // text.
        if (t.empty() || utf8::char_count(t) > max_chars) continue;
        // The first spelling of a text is the one kept.
        if (!seen.insert(lower(t)).second) continue;
        out.emplace_back(t);
    }
    return out;
}

// A single text counts as a list of one. With "Work" known, "#work" comes back as "Work"; a name
// that is not known is returned as the model wrote it, without the leading marks.
std::vector<std::string> normalize_suggestions(const PyValue* value, const std::vector<std::string>& known,
                                               const std::vector<std::string>& excluded, std::size_t max) {
    std::vector<const PyValue*> candidates;
    if (value && value->is_str())
        candidates.push_back(value);
    else if (value && value->is_arr())
        for (const auto& item : value->as_arr()) candidates.push_back(&item);
    std::vector<std::string> out;
    if (candidates.empty()) return out;
    auto lookup = known_lookup(known);
    std::unordered_set<std::string> excluded_lower;
    for (const auto& e : excluded) excluded_lower.insert(lower(e));
    std::unordered_set<std::string> taken;
    for (const PyValue* c : candidates) {
        if (out.size() >= max) break;
        if (!c->is_str()) continue;
        std::string_view t = trim(c->as_str());
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        t = trim(t);
        if (t.empty() || utf8::char_count(t) > 30) continue;
        std::string l = lower(t);
        // Excluded names are compared in lower case, like repeats, so a different spelling does
        // not bring one back.
        if (excluded_lower.contains(l) || !taken.insert(l).second) continue;
        auto it = lookup.find(l);
        out.push_back(it != lookup.end() ? it->second : std::string(t));
    }
    return out;
}

std::vector<std::string> clean_text_list(const PyValue* value, std::size_t max_count, std::size_t max_chars) {
    std::vector<std::string> out;
    if (!value || !value->is_arr()) return out;
    std::unordered_set<std::string> seen;
    for (const auto& item : value->as_arr()) {
        if (out.size() >= max_count) break;
        if (!item.is_str()) continue;
        // Longer texts are cut here, not dropped as in read_answer_list. The repeat test runs on
        // the cut text, so two items that differ only beyond max_chars count as one.
        std::string_view t = utf8::take_chars(trim(item.as_str()), max_chars);
        if (t.empty() || !seen.insert(lower(t)).second) continue;
        out.emplace_back(t);
    }
    return out;
}

std::vector<std::string> match_known_names(const PyValue* value, const std::vector<std::string>& known,
                                           std::size_t max_count, std::vector<std::string>& questions,
                                           std::string_view label) {
    auto lookup = known_lookup(known);
    std::vector<std::string> out;
    // Reads up to three candidates more than wanted, so that some unknown names do not use up the
    // room for known ones. With max_count 3, up to six are looked at.
    for (const auto& c : clean_text_list(value, max_count + 3, 60)) {
        auto it = lookup.find(lower(c));
        if (it != lookup.end()) {
            if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
            out.push_back(it->second);
            if (out.size() >= max_count) break;
        } else if (questions.size() < 3) {
            // The limit of three covers the questions already in the list, so the model's own come
            // first.
            questions.push_back("「" + std::string(utf8::take_chars(c, 30)) + "」不在你的" + std::string(label) +
                                "里，已忽略；如果是" + std::string(label) + "请改名后再试");
        }
    }
    return out;
}

// Null, empty and other values that Python counts as false give an empty text; the rest is
// converted to text first, so a number does not fail.
std::string py_text_lower(const PyValue* value) {
    if (!value || !py_value_truthy(*value)) return {};
    return lower(trim(py_value_to_str(*value)));
}

// Returns the trimmed text itself once it has parsed as a date, not a newly formatted one.
std::optional<std::string> parse_ymd_date(const PyValue* value) {
    if (!value || !value->is_str()) return std::nullopt;
    std::string_view t = trim(value->as_str());
    if (!parse_date_exact(t, 1)) return std::nullopt;
    return std::string(t);
}

SearchConditions normalize_search_conditions(const PyValue& object, const std::vector<std::string>& known_tags,
                                             const std::vector<std::string>& known_categories) {
    // Read first because the tag and category matching below appends to it. If the model asked
    // three questions, unknown names add none.
    auto questions = clean_text_list(member(object, "questions"), 3, 100);
    auto keywords = clean_text_list(member(object, "keywords"), 6, 40);
    auto phrases = clean_text_list(member(object, "phrases"), 3, 60);
    auto excludes = clean_text_list(member(object, "exclude_keywords"), 4, 40);
    auto tags = match_known_names(member(object, "tags"), known_tags, 3, questions, "标签");
    std::optional<PyValue> category_list;
    // The single category is wrapped in a list so that it passes the same check as the tags. A
    // null inside is no text and is skipped.
    if (const PyValue* c = member(object, "category")) category_list = PyValue::array({*c});
    auto categories = match_known_names(category_list ? &*category_list : nullptr, known_categories, 1, questions,
                                        "分类");
    PyValue category = categories.empty() ? PyValue() : PyValue(categories.front());

    PyValue task_state;
    if (auto t = py_text_lower(member(object, "task_state")); t == "undone" || t == "progress" || t == "done")
        task_state = t;

    PyValue time_field, time_start, time_end;
    std::string field = py_text_lower(member(object, "time_field"));
    auto start = parse_ymd_date(member(object, "time_start"));
    auto end = parse_ymd_date(member(object, "time_end"));
    // Field and dates count only together: a date without a known field, or a field without a
    // readable date, leaves all three values null.
    if ((field == "due" || field == "updated") && (start || end)) {
        // Compared as text: "2025-03-31" as start and "2025-03-01" as end change places.
        if (start && end && *start > *end) std::swap(start, end);
        time_field = field;
        if (start) time_start = *start;
        if (end) time_end = *end;
    }

    std::string confidence = py_text_lower(member(object, "confidence"));
    if (confidence != "high" && confidence != "medium") confidence = "low";
    // A question from the model is enough to skip this. Only when there is neither a condition nor
    // a question does the user get the standard hint.
    if (keywords.empty() && phrases.empty() && excludes.empty() && tags.empty() && category.is_null() &&
        task_state.is_null() && time_field.is_null() && questions.empty()) {
        confidence = "low";
        questions = {"没有识别出可用的筛选条件，请换个说法，或用「手动条件」直接添加"};
    }
    // The values must follow the member order of SearchConditions. Neighbours share a type, so two
    // exchanged entries would still compile.
    return {std::move(keywords),   std::move(phrases),    std::move(excludes),   std::move(tags),
            std::move(category),   std::move(task_state), std::move(time_field), std::move(time_start),
            std::move(time_end),   std::move(confidence), std::move(questions)};
}

}  // namespace pagelark::services::ai
