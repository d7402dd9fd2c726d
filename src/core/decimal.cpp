/*
 * Both parsers check the characters themselves, then leave conversion and the range check to
 * std::from_chars, so bad text and overflow alike give none.
 */
#include "core/decimal.hpp"

#include <charconv>

namespace pagelark {

std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
    std::string_view digits = !s.empty() && (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // std::from_chars reads a leading "-" but not a "+"; the minus stays so that
    // -9223372036854775808 fits.
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // 18446744073709551616 is all digits yet one past the maximum: ec reports it here.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace pagelark
