#pragma once
// Python-style texts of numbers and strings, so that answers and documents
// written here read exactly as the Python back end prints them, and the
// order-keeping value that the full export writes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/export_value.hpp"
#include "core/parse_result.hpp"

namespace boost::json {
class value;
}

namespace pagelark {

// The full export's document value under the name its readers use.
using OrderedJsonValue = ExportValue;

// Python's repr(float): "nan", "inf", "-inf"; otherwise the shortest
// round-trip digits, in exponent form ("1e+16", "1e-05") when the decimal
// exponent is below -4 or at least 16, else positional with at least one
// digit after the point ("1.0", "0.0001").
std::string format_float_py_repr(double x);
// The same text appended to out (no temporary string).
void append_float_py_repr(double x, std::string& out);
// The same text written at buf, which must hold kFloatReprMaxLen bytes;
// returns the end of the text.
inline constexpr std::size_t kFloatReprMaxLen = 32;
char* write_float_py_repr(double x, char* buf) noexcept;

// A quoted JSON string literal with non-ASCII characters left as they are.
std::string write_py_json_string(std::string_view s);

// A value of the general JSON reader as an OrderedJsonValue: object members
// in ascending byte order of their keys, integers from 2^63 up as floats.
OrderedJsonValue py_value_from_json(const boost::json::value& value);

struct PyValueParseError {
    std::string message;
    std::size_t pos;  // byte offset where reading stopped
};

using PyValueParse = ParseResult<OrderedJsonValue, PyValueParseError>;

// Arrays and objects may nest this deep (the outermost is level 1).
inline constexpr std::size_t kPyValueMaxDepth = 127;

// Standard JSON text to an OrderedJsonValue: members in text order with
// repeated keys kept, integers outside 64 bits and -0 as floats. Fails on
// syntax errors, NaN/Infinity words, numbers beyond the double range,
// deeper nesting and anything but whitespace after the value.
PyValueParse parse_py_value(std::string_view text);

}  // namespace pagelark
