#pragma once
// The general JSON writer: compact text, object members in ascending byte
// order of their keys, non-ASCII written as is. Used for error bodies,
// the general-sorted issue lists and small answers (PyValue has its own writer).
#include <cstddef>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace pagelark {
// The server's one JSON string writer (core/json_string.hpp).
void write_json_string(std::string_view s, std::string& out);
}  // namespace pagelark

namespace pagelark::json {

// A float as write_sorted writes it: the shortest round-trip digits,
// positional from 1e-5 up to 1e16 ("1.0", "0.001"), else "1e16" / "1.5e-7";
// NaN and the infinities as null. Writes at buf (kDoubleMaxLen bytes) and
// returns the end.
inline constexpr std::size_t kDoubleMaxLen = 64;
char* write_double(double d, char* buf) noexcept;

std::string write_sorted(const boost::json::value& value);
void write_sorted(const boost::json::value& value, std::string& out);

// Whether `text` is already what write_sorted writes for the object that
// boost::json::parse reads from it, byte for byte.
bool is_sorted_object_text(std::string_view text);
// Appends write_sorted of the object in `text`: the text itself when it is
// in that form, else read and written afresh. False (nothing appended) when
// the text is no JSON object.
bool write_sorted_object_text(std::string_view text, std::string& out);

// Appends `text` as a quoted JSON string (the server's one string writer).
inline void write_string(std::string_view text, std::string& out) { write_json_string(text, out); }
std::string quote(std::string_view text);

// Python's str() of a parsed JSON value: None/True/False, integers exactly,
// floats in repr form, strings bare, arrays and objects as write_sorted.
std::string json_value_to_py_str(const boost::json::value& value);

}  // namespace pagelark::json
