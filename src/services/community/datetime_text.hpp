#pragma once
// Small readers of date-time texts shared by the request readers.
#include <cstddef>
#include <optional>
#include <string_view>

namespace pagelark::services {

// The value of the two ASCII digits at `pos`; none when the text ends
// before them or either byte is not a digit.
inline std::optional<int> parse_two_digits(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size() || text.size() - pos < 2) return std::nullopt;
    char a = text[pos], b = text[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace pagelark::services
