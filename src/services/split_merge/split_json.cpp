/*
 * Turns loosely typed JSON from note properties into ids and ordered member lists, edits those
 * lists and writes them back as text. Reading is lenient: a value of the wrong shape counts as
 * absent and does not throw, so callers decide whether that is an error. The one function that
 * throws is the guard for ebook notes.
 */
#include "services/split_merge/split_json.hpp"

#include <charconv>
#include <cmath>

#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::split_merge {

std::optional<std::int64_t> json_as_i64(const PyValue& value) {
    // Tested before the integer case, so true reads as 1 and false as 0.
    if (const bool* b = value.if_bool()) return *b ? 1 : 0;
    if (const auto* i = value.if_int()) return *i;
    if (const double* f = value.if_float()) {
        // The upper bound is exclusive because 2^63 is a valid double but one more than the
        // largest int64; casting it would be undefined.
        if (!std::isfinite(*f) || *f < -9223372036854775808.0 || *f >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*f));
    }
    // Accepts one sign and decimal digits: " -12 " gives -12, while "1.5", "+-3" and "" give
    // nothing.
    if (const std::string* s = value.if_str()) {
        std::string_view t = utf8::trim(*s);
        bool negative = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        if (t.empty()) return std::nullopt;
        for (char c : t)
            if (c < '0' || c > '9') return std::nullopt;
        // Parsed with the sign so that the most negative value fits.
        std::string digits = (negative ? "-" : "") + std::string(t);
        std::int64_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // Digits beyond the int64 range end here as no value.
        if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Items that don't read as integers are skipped, so later ids move up; duplicates stay.
std::vector<std::int64_t> json_note_id_list(const PyValue* value) {
    std::vector<std::int64_t> out;
    if (!value || !value->is_arr()) return out;
    for (const auto& item : value->as_arr())
        if (auto id = json_as_i64(item)) out.push_back(*id);
    return out;
}

PyValue::Object properties_members(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_obj()) return {};
    return std::move(parsed.value.as_obj());
}

// The reader keeps one member per key (the last value in the first place),
// so "the last member with a key" is the only one.
const PyValue* members_get(const PyValue::Object& members, std::string_view key) {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// An existing key keeps its place in the text; a new one goes to the end.
void members_set(PyValue::Object& members, std::string_view key, PyValue value) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key) {
            it->second = std::move(value);
            return;
        }
    }
    members.emplace_back(std::string(key), std::move(value));
}

void members_remove(PyValue::Object& members, std::string_view key) {
    std::erase_if(members, [&](const PyValue::Member& m) { return m.first == key; });
}

// Missing, null, zero and empty values look the same to the caller. The pointer lives as long as
// object does.
const PyValue* truthy_member(const PyValue* object, std::string_view key) {
    if (!object || !object->is_obj()) return nullptr;
    const PyValue* v = members_get(object->as_obj(), key);
    return v && py_value_truthy(*v) ? v : nullptr;
}

std::string properties_text(const PyValue& value) { return py_json_text(value, PyJsonStyle::Spaced); }

namespace {

bool has_non_finite(const PyValue& v) {
    if (const double* f = v.if_float()) return !std::isfinite(*f);
    if (const auto* a = v.if_arr()) {
        for (const auto& x : *a)
            if (has_non_finite(x)) return true;
    } else if (const auto* o = v.if_obj()) {
        for (const auto& [k, x] : *o)
            if (has_non_finite(x)) return true;
    }
    return false;
}

// Puts null in place of NaN and infinities, for which JSON has no notation.
PyValue finite_only(PyValue v) {
    if (const double* f = v.if_float()) return std::isfinite(*f) ? v : PyValue();
    if (auto* a = v.if_arr()) {
        for (auto& x : *a) x = finite_only(std::move(x));
    } else if (auto* o = v.if_obj()) {
        for (auto& [k, x] : *o) x = finite_only(std::move(x));
    }
    return v;
}

}  // namespace

std::string answer_text(const PyValue& value) {
    if (!has_non_finite(value)) return py_json_text(value, PyJsonStyle::Compact);
    // The copy is made on this path alone, as finite_only takes its argument by value.
    return py_json_text(finite_only(value), PyJsonStyle::Compact);
}

void ebook_content_guard(const std::optional<std::string>& properties, std::string_view new_content) {
    // An empty text passes even for an ebook; the guard stops only real content from being written
    // there.
    if (new_content.empty()) return;
    auto members = properties_members(properties);
    const PyValue* ebook = members_get(members, "ebook");
    if (ebook && py_value_truthy(*ebook))
        throw conflict("电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑");
}

}  // namespace pagelark::services::split_merge
