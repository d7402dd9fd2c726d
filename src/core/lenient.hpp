#pragma once
// Lenient readers of request values, as the Python back end's hand-written
// body readers accept them: trimmed texts, integers written as text, and
// booleans written as words or numbers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/py_json.hpp"

namespace pagelark {

// Trims Unicode White_Space and U+001C..U+001F from both ends (Python's
// str.strip()).
std::string_view py_strip(std::string_view text) noexcept;

// Surrounding White_Space (without U+001C..U+001F), an optional sign, digits
// with single "_" between two digits, then optionally "." and zeros only.
// Magnitudes beyond the 64-bit range saturate (-INT64_MAX after "-").
std::optional<std::int64_t> parse_i64_text(std::string_view text) noexcept;

// true/false; 0 and 1 (also 0.0 and 1.0); the words "0", "off", "f", "false",
// "n", "no" / "1", "on", "t", "true", "y", "yes" in any letter case, not
// trimmed. Anything else (null included) is none.
std::optional<bool> parse_lax_bool(const PyValue& value) noexcept;

// JSON integers (positive ones beyond INT64_MAX up to the unsigned range read
// as INT64_MAX), whole floats below 2^63 in magnitude, texts through
// parse_i64_text, booleans as 1 and 0. Anything else is none.
std::optional<std::int64_t> parse_lax_i64(const PyValue& value) noexcept;

// The value with every NaN and infinity in it made null, as the Python back
// end's generic form of a JSON body holds them.
PyValue non_finite_as_null(PyValue value);

// The body as a JSON object (a repeated key keeps its first place and its
// last value, as a Python dict does); otherwise 422 "请求体必须是 JSON 对象".
PyValue parse_json_object_body(std::string_view body);

}  // namespace pagelark
