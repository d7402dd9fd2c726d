#pragma once
// Text field rules shared by the reading and question operations.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pagelark::services {

// Absent stays absent. More than `max_chars` characters as received (before
// trimming) is refused with 422 "{field} 不能超过 {max} 字符"; otherwise the
// text trimmed of Unicode white space, absent when nothing is left.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& value, std::size_t max_chars,
                                               std::string_view field);

// A calendar day "Y-M-D" (year 1..9999 in up to four digits, month and day
// in one or two digits, a day that exists); none otherwise.
std::optional<std::chrono::year_month_day> parse_calendar_day(std::string_view text);

// The client's own day: clean_optional_text with 10 characters; a text that
// is not a calendar day becomes absent without a refusal.
std::optional<std::string> clean_client_day(const std::optional<std::string>& value);

}  // namespace pagelark::services
