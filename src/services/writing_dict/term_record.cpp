#include "services/writing_dict/term_record.hpp"

#include <algorithm>

#include "core/lenient.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::writing_dict {

namespace {

std::optional<PyValue> parse_stored(const std::optional<std::string>& stored) {
    if (!stored || stored->empty() || !utf8::is_valid(*stored)) return std::nullopt;
    auto parsed = parse_py_json(*stored);
    if (!parsed || !parsed.value.is_arr()) return std::nullopt;
    return std::move(parsed.value);
}

[[noreturn]] void refuse(std::string message) { throw unprocessable(message); }

// An array of texts, each trimmed and dropped when empty; more than 20
// elements (dropped ones count) is refused after the element checks.
std::vector<std::string> read_string_list_field(const PyValue& value) {
    const auto* arr = value.if_arr();
    if (!arr) refuse("alternatives 必须是字符串数组");
    std::vector<std::string> out;
    for (const auto& item : *arr) {
        const auto* s = item.if_str();
        if (!s) refuse("alternatives 的每一项必须是字符串");
        auto t = py_strip(*s);
        if (!t.empty()) out.emplace_back(t);
    }
    if (arr->size() > 20) refuse("alternatives 不能超过 20 项");
    return out;
}

bool lax_bool_or(const PyValue* v, bool fallback, std::string_view name) {
    if (!v) return fallback;
    auto b = parse_lax_bool(*v);
    if (!b) refuse(std::string(name) + " 必须是布尔值");
    return *b;
}

// Not a text or longer than `limit`: refused.
const std::string& checked_text(const PyValue& v, std::string_view name, std::size_t limit) {
    const auto* s = v.if_str();
    if (!s) refuse(std::string(name) + " 必须是字符串");
    if (utf8::char_count(*s) > limit) refuse(std::string(name) + " 不能超过 " + std::to_string(limit) + " 字符");
    return *s;
}

const PyValue& required_member(const PyFields& in, std::string_view name) {
    const PyValue* v = in.member(name);
    if (!v) refuse("缺少必填字段：" + std::string(name));
    return *v;
}

// A term as stored: checked, not empty, trimmed.
std::string term_text(const PyValue& v) {
    const std::string& t = checked_text(v, "term", 100);
    if (t.empty()) refuse("term 不能为空");
    return std::string(py_strip(t));
}

// Absent or null: none; else as checked_text.
std::optional<std::string> read_optional_text_field(const PyFields& in, std::string_view name, std::size_t limit) {
    const PyValue* v = in.member(name);
    if (!v || v->is_null()) return std::nullopt;
    return checked_text(*v, name, limit);
}

}  // namespace

WritingTermOut writing_term_out(const WritingTermRow& row) {
    return {row.id,
            row.term,
            decode_alternatives(row.alternatives),
            row.note.value_or(""),
            row.enabled,
            decode_ignored_notes(row.ignored_notes),
            row.created_at,
            row.updated_at};
}

std::vector<std::string> normalize_alternatives(const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    for (const auto& item : items) {
        if (kept.size() >= 20) break;
        auto t = py_strip(item);
        if (t.empty() || utf8::char_count(t) > 100) continue;
        if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.emplace_back(t);
    }
    return kept;
}

std::optional<std::string> alternatives_to_json_text(const std::vector<std::string>& items) {
    if (items.empty()) return std::nullopt;
    return record_text<record_style::sorted>(items);
}

std::optional<std::string> ignored_notes_to_json_text(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    return record_text<record_style::sorted>(ids);
}

std::vector<std::string> decode_alternatives(const std::optional<std::string>& stored) {
    std::vector<std::string> out;
    auto arr = parse_stored(stored);
    if (!arr) return out;
    for (const auto& item : arr->as_arr())
        if (const auto* s = item.if_str(); s && !s->empty()) out.push_back(*s);
    return out;
}

std::vector<std::int64_t> decode_ignored_notes(const std::optional<std::string>& stored) {
    std::vector<std::int64_t> out;
    auto arr = parse_stored(stored);
    if (!arr) return out;
    for (const auto& item : arr->as_arr())
        if (auto id = parse_lax_i64(item)) out.push_back(*id);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

PyValue WritingDictBody::document(const PyBodyText& body) { return parse_json_object_body(body.bytes); }

WritingTermCreateIn WritingTermCreateIn::read(PyFields& obj) {
    WritingTermCreateIn in;
    in.term = term_text(required_member(obj, "term"));
    if (const PyValue* alts = obj.member("alternatives")) in.alternatives = read_string_list_field(*alts);
    // A null note is refused here; the update takes it as "not given".
    if (const PyValue* note = obj.member("note")) in.note = checked_text(*note, "note", 500);
    in.enabled = lax_bool_or(obj.member("enabled"), true, "enabled");
    return in;
}

WritingTermUpdateIn WritingTermUpdateIn::read(PyFields& obj) {
    WritingTermUpdateIn in;
    if (const PyValue* term = obj.member("term"); term && !term->is_null()) in.term = term_text(*term);
    if (const PyValue* alts = obj.member("alternatives"); alts && !alts->is_null())
        in.alternatives = read_string_list_field(*alts);
    in.note = read_optional_text_field(obj, "note", 500);
    if (const PyValue* e = obj.member("enabled"); e && !e->is_null()) in.enabled = lax_bool_or(e, true, "enabled");
    return in;
}

WritingTermIgnoreIn WritingTermIgnoreIn::read(PyFields& obj) {
    WritingTermIgnoreIn in;
    auto id = parse_lax_i64(required_member(obj, "note_id"));
    if (!id) refuse("note_id 必须是整数");
    in.ignored = lax_bool_or(obj.member("ignored"), true, "ignored");
    if (*id < 1) refuse("note_id 需不小于 1");
    in.note_id = *id;
    return in;
}

WritingCheckIn WritingCheckIn::read(PyFields& obj) {
    WritingCheckIn in;
    if (const PyValue* scope = obj.member("scope")) {
        if (!scope->is_str()) refuse("scope 必须是字符串");
        if (scope->as_str() != "note" && scope->as_str() != "all") refuse("scope 必须是 note/all");
        in.scope = scope->as_str();
    }
    if (const PyValue* note = obj.member("note_id"); note && !note->is_null()) {
        auto id = parse_lax_i64(*note);
        if (!id) refuse("note_id 必须是整数");
        if (*id < 1) refuse("note_id 需不小于 1");
        in.note_id = *id;
    }
    if (const PyValue* ids = obj.member("term_ids")) {
        const auto* arr = ids->if_arr();
        if (!arr) refuse("term_ids 必须是整数数组");
        for (const auto& item : *arr) {
            auto id = parse_lax_i64(item);
            if (!id) refuse("term_ids 的每一项必须是整数");
            in.term_ids.push_back(*id);
        }
    }
    in.include_ignored = lax_bool_or(obj.member("include_ignored"), false, "include_ignored");
    return in;
}

WritingApplyIn WritingApplyIn::read(PyFields& obj) {
    const PyValue* items = obj.member("items");
    if (!items || !items->is_arr()) refuse("items 必须是数组");
    const auto& arr = items->as_arr();
    if (arr.empty() || arr.size() > 200) refuse("items 需在 1~200 项之间");
    WritingApplyIn out;
    out.items.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        if (!arr[i].is_obj()) refuse("items 的每一项必须是对象");
        auto read_id = [&](std::string_view name) {
            std::string label = "items[" + std::to_string(i) + "]";
            const PyValue* v = arr[i].find(name);
            if (!v) refuse(label + " 缺少必填字段：" + std::string(name));
            auto id = parse_lax_i64(*v);
            if (!id) refuse(label + " 的 " + std::string(name) + " 必须是整数");
            if (*id < 1) refuse(label + " 的 " + std::string(name) + " 需不小于 1");
            return *id;
        };
        WritingApplyItem item;
        item.note_id = read_id("note_id");
        item.term_id = read_id("term_id");
        out.items.push_back(item);
    }
    return out;
}

std::int64_t read_path_id(std::string_view text, std::string_view name) {
    auto id = parse_i64_text(text);
    if (!id) refuse(std::string(name) + " 必须是整数");
    return *id;
}

}  // namespace pagelark::services::writing_dict
