#pragma once
// Text field rules shared by the reading and question operations.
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

}  // namespace pagelark::services
