#pragma once
// The lenient readers and one-line texts of loosely typed JSON values that
// the backup package, its restore and the habit, e-book and attachment-trash
// code share: one set of rules for truth, numbers, dates and flow text.
#include <cstdint>
#include <optional>
#include <string>

#include "core/py_json.hpp"
#include "core/time.hpp"

namespace pagelark::services {

// null "null", booleans, integers in decimal, floats as Python's repr,
// strings as JSON string literals (non-ASCII kept), lists "[a, b]", objects
// "{"k": v}" with members in ascending byte order of their keys.
std::string render_json_as_yaml_value(const PyValue& value);

// Lists and objects through render_json_as_yaml_value, everything else as
// Python's str() prints it.
std::string json_value_to_front_matter_text(const PyValue& value);

// Null false; booleans as they are; numbers when not zero; strings, lists
// and objects when not empty. An absent value (nullptr) is false.
bool json_value_truthy(const PyValue* value);

// Absent, false, zero, an empty or unparsable text, null, lists and objects
// give the fallback; true gives 1; numeric texts are trimmed and parsed.
double json_value_as_f64_or(const PyValue* value, double fallback);
// As json_value_as_f64_or, with fractions truncated toward zero and values
// held to the signed 64-bit range (not-a-number gives 0).
std::int64_t json_value_as_i64_or(const PyValue* value, std::int64_t fallback);

// Falsy values give none; otherwise the value's text read as a date-time
// (zone-suffixed texts converted to +08:00), else as "%Y-%m-%d" at midnight.
std::optional<WallTime> json_value_as_datetime(const PyValue* value);

// A float text: optional sign, digits, point, exponent, "inf", "infinity",
// "nan" (any case). The whole text must be used.
std::optional<double> parse_float_word(std::string_view text);

}  // namespace pagelark::services
