#pragma once
// The general JSON writer: compact text, object members in ascending byte
// order of their keys, non-ASCII written as is. Used for error bodies,
// JsonIssue answers and small answers (PyValue has its own writer).
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace pagelark::json {

std::string write_sorted(const boost::json::value& value);
void write_sorted(const boost::json::value& value, std::string& out);

// Appends `text` as a quoted JSON string (\" \\ \b \f \n \r \t, \u00xx for
// the other control characters).
void write_string(std::string_view text, std::string& out);
std::string quote(std::string_view text);

// Python's str() of a parsed JSON value: None/True/False, integers exactly,
// floats in repr form, strings bare, arrays and objects as write_sorted.
std::string json_value_to_py_str(const boost::json::value& value);

}  // namespace pagelark::json
