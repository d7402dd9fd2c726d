/*
 * Reads loosely typed request values into strict ones, giving none where a value has no clear
 * reading. The scalar readers test the value's held type in turn, and text meant as an integer
 * goes on to parse_i64_text. The JSON functions take their tree by value and rebuild or edit it
 * recursively, so the caller's moved-in value is reused rather than copied whole.
 */
#include "core/lenient.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"

namespace pagelark {

std::string_view py_strip(std::string_view text) noexcept { return utf8::trim(text, true); }

std::optional<std::int64_t> parse_i64_text(std::string_view text) noexcept {
    // The lax integer grammar, trimmed of White_Space only, saturating at the
    // largest 64-bit value (negated for "-").
    auto v = parse_int_text(text, false);
    if (!v) return std::nullopt;
    constexpr Int128 kMax = INT64_MAX;
    // Clamped in 128 bits before narrowing, so the cast cannot overflow. The lower bound is -kMax,
    // so "-9223372036854775808" reads as -9223372036854775807.
    return static_cast<std::int64_t>(std::clamp(*v, -kMax, kMax));
}

std::optional<bool> parse_lax_bool(const PyValue& value) noexcept {
    if (const bool* b = value.if_bool()) return *b;
    if (const std::int64_t* i = value.if_int()) {
        if (*i == 0 || *i == 1) return *i == 1;
        return std::nullopt;
    }
    if (const double* d = value.if_float()) {
        if (*d == 0.0 || *d == 1.0) return *d == 1.0;
        return std::nullopt;
    }
    if (const std::string* s = value.if_str()) {
        // The longest accepted word, "false", has five letters, so longer text is refused before a
        // lowercase copy is made.
        if (s->size() > 5) return std::nullopt;
        std::string t = utf8::to_lower_ascii(*s);
        for (const char* f : {"0", "off", "f", "false", "n", "no"})
            if (t == f) return false;
        for (const char* y : {"1", "on", "t", "true", "y", "yes"})
            if (t == y) return true;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_lax_i64(const PyValue& value) noexcept {
    if (const std::int64_t* i = value.if_int()) return *i;
    if (const std::string* big = value.if_big()) {
        // The reader keeps digits beyond 64 bits; positive values that an
        // unsigned 64-bit integer holds read as the signed maximum.
        if (big->empty() || big->front() == '-') return std::nullopt;
        // Between digit strings of equal length, text order is numeric order, so 20 digits can be
        // compared without converting them: a last digit of 5 passes here, a 6 gives none.
        if (big->size() < 20 || (big->size() == 20 && *big <= "18446744073709551615")) return INT64_MAX;
        return std::nullopt;
    }
    if (const double* d = value.if_float()) {
        // The bound is 2^63 because INT64_MAX has no exact double, and casting 2^63 itself would
        // be undefined. 3.0 gives 3; 3.5, NaN and -2^63 give none.
        if (!std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    if (const std::string* s = value.if_str()) return parse_i64_text(*s);
    if (const bool* b = value.if_bool()) return *b ? 1 : 0;
    return std::nullopt;
}

namespace {

// Python's dict keeps the first place and the last value of a repeated key.
PyValue collapse_keys(PyValue v) {
    if (auto* arr = v.if_arr()) {
        for (auto& item : *arr) item = collapse_keys(std::move(item));
        return v;
    }
    auto* obj = v.if_obj();
    if (!obj) return v;
    PyValue::Object out;
    // The views point into the keys of obj, so those keys are copied into out and never moved; a
    // moved key would break later lookups. The index stays right as out grows, where a pointer
    // would not.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(obj->size());
    for (auto& [k, member] : *obj) {
        auto [it, fresh] = at.try_emplace(k, out.size());
        // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}: the second "a" finds index 0 and overwrites
        // only the value there.
        if (fresh) out.emplace_back(k, collapse_keys(std::move(member)));
        else out[it->second].second = collapse_keys(std::move(member));
    }
    return PyValue(std::move(out));
}

}  // namespace

PyValue parse_json_object_body(std::string_view body) {
    auto refuse = [] { return unprocessable("请求体必须是 JSON 对象"); };
    // Checked on the raw bytes, so malformed UTF-8 gets the same refusal as malformed JSON or a
    // top-level array.
    if (!utf8::is_valid(body)) throw refuse();
    auto parsed = parse_py_json(body);
    if (!parsed || !parsed.value.is_obj()) throw refuse();
    return collapse_keys(std::move(parsed.value));
}

PyValue non_finite_as_null(PyValue value) {
    if (auto* f = value.if_float(); f && !std::isfinite(*f)) return PyValue();
    if (auto* a = value.if_arr())
        for (auto& item : *a) item = non_finite_as_null(std::move(item));
    if (auto* o = value.if_obj())
        for (auto& m : *o) m.second = non_finite_as_null(std::move(m.second));
    return value;
}

}  // namespace pagelark
