/*
 * Cleans optional text fields and reads calendar days. clean_client_day chains the other two
 * functions: the text is first measured and trimmed, then kept only if it parses as a day. A text
 * that is too long throws, while one that is merely no date comes back absent.
 */
#include "services/reading/text_fields.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

// One to max_digits ASCII digits.
std::optional<unsigned> read_digits(std::string_view s, std::size_t max_digits) {
    // The length cap also bounds the value: four digits give at most 9999, so the sum below cannot
    // overflow.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace

std::optional<std::string> clean_optional_text(const std::optional<std::string>& value, std::size_t max_chars,
                                               std::string_view field) {
    if (!value) return std::nullopt;
    if (utf8::char_count(*value) > max_chars) throw unprocessable(fmt::format("{} 不能超过 {} 字符", field, max_chars));
    auto trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::chrono::year_month_day> parse_calendar_day(std::string_view text) {
    auto d1 = text.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    // "2024-3-5" splits into 2024, 3 and 5. A third hyphen lands in the day part and fails the
    // digit check.
    auto d2 = text.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto y = read_digits(text.substr(0, d1), 4);
    auto m = read_digits(text.substr(d1 + 1, d2 - d1 - 1), 2);
    auto d = read_digits(text.substr(d2 + 1), 2);
    if (!y || !m || !d || *y < 1) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                    std::chrono::day(*d)};
    // Catches days missing from the month, such as 2023-2-29.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::optional<std::string> clean_client_day(const std::optional<std::string>& value) {
    auto text = clean_optional_text(value, 10, "client_day");
    if (text && !parse_calendar_day(*text)) return std::nullopt;
    // The text is returned as typed, so "2024-3-5" is not padded with zeros.
    return text;
}

}  // namespace pagelark::services
