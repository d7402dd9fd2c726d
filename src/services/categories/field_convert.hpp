#pragma once
// How one stored value of a collection field converts when the field's type
// changes: by itself, with the user's attention, or not at all (no value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace pagelark::services {

struct ConversionOutcome {
    enum class Kind { Converted, Manual, Empty } kind = Kind::Empty;
    boost::json::value value;  // Converted
    std::string note;          // Converted: empty unless a rule gives one
    std::string reason;        // Manual
};

ConversionOutcome convert_field_value(std::string_view old_type, std::string_view new_type,
                                      const boost::json::value& value, const boost::json::value& new_field);

std::string value_display_text(const boost::json::value& value);
bool option_allowed(const boost::json::value* options, std::string_view t);
std::optional<std::string> parse_date_text(std::string_view text);
std::optional<std::string> timestamp_to_date_text(std::int64_t seconds);
// A stored value's truth as Python tests it: null, false, zero and empty
// texts, lists and objects are false.
bool field_value_truthy(const boost::json::value& v);

}  // namespace pagelark::services
