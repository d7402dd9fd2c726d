/*
 * Reads a JSON value as a date-time held as days since 1970-01-01 plus whole seconds within the
 * day, and converts that form to and from WallTime. parse_datetime_value chooses the reader by the
 * value's kind: numbers are Unix timestamps, and text is tried as a written date first and as a
 * number second. Failures are returned as alternatives of the outcome, which datetime_field_issue
 * words as a validation issue. Only compare_parsed_datetimes throws.
 */
#include "services/community/datetime_parse.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/issue_ctx.hpp"
#include "core/record.hpp"
#include "error.hpp"
#include "services/community/datetime_text.hpp"

namespace pagelark::services::community {
namespace {

using namespace std::chrono;

constexpr std::string_view kAfter = "dates after 9999 are not supported as unix timestamps";
constexpr std::string_view kBefore = "dates before 0000 are not supported as unix timestamps";

// False past the end of the text, so the scanning loops stop there without a length check of their
// own.
bool digit(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

int round_up(double x) { return (x - std::floor(x)) * 1'000'000.0 >= 999'999.5 ? 1 : 0; }

// Rounds toward minus infinity where plain division rounds toward zero, so that moments before
// 1970 fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The size of the number picks the unit: up to 20000000000 either side of zero it is seconds,
// beyond that milliseconds. Both 1700000000 and 1700000000000 give day 19675 and second 80000.
// Infinity fails the range test in both units, but NaN would pass every test that refuses, so
// callers must sort it out first.
DateTimeParseOutcome from_timestamp(double v) {
    TimestampError err{std::string(v > 0 ? kAfter : kBefore)};
    double s = 0;
    double f = std::floor(v);
    if (std::fabs(f) <= 20'000'000'000.0 && !(round_up(v) == 1 && f >= 20'000'000'000.0)) {
        s = f + round_up(v);
    } else {
        double w = v / 1000.0;
        double fw = std::floor(w);
        if (std::fabs(fw) > 20'000'000'000.0) return err;
        // Carrying a second here would step past the limit that the line above has just checked.
        if (round_up(w) == 1 && fw > 19'999'999'999.0) return err;
        s = fw + round_up(w);
    }
    auto secs = static_cast<std::int64_t>(s);
    ParsedDateTime p;
    p.days = floor_div(secs, 86'400);
    // Within 0 to 86399 thanks to the floored day: timestamp -1 is day -1, second 86399.
    p.seconds = static_cast<std::int32_t>(secs - p.days * 86'400);
    p.has_zone = true;
    return p;
}

// Looks at the first ten characters only; whatever follows is for the caller to judge.
std::optional<year_month_day> read_date(std::string_view t) {
    if (t.size() < 10) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (!digit(t, i)) return std::nullopt;
    if (t[4] != '-' || t[7] != '-') return std::nullopt;
    auto m = parse_two_digits(t, 5);
    auto d = parse_two_digits(t, 8);
    if (!m || !d) return std::nullopt;
    int y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    year_month_day ymd{year(y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    // Checks month and day against the calendar, leap years included: 2024-02-29 passes and
    // 2023-02-29 does not.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Accepts a date alone, which means midnight, or a date with hours and minutes, then optional
// seconds, fraction and zone. A zone can follow only when seconds are given.
std::optional<ParsedDateTime> full_form(std::string_view t) {
    auto date = read_date(t);
    if (!date) return std::nullopt;
    ParsedDateTime p;
    p.days = sys_days(*date).time_since_epoch().count();
    const std::size_t n = t.size();
    if (n == 10) return p;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    auto h = parse_two_digits(t, 11);
    if (!h || *h > 23 || n < 14 || t[13] != ':') return std::nullopt;
    auto mi = parse_two_digits(t, 14);
    if (!mi || *mi > 59) return std::nullopt;
    int sec = 0;
    if (n > 16) {
        if (t[16] != ':') return std::nullopt;
        auto s = parse_two_digits(t, 17);
        if (!s || *s > 59) return std::nullopt;
        sec = *s;
        std::size_t pos = 19;
        if (pos < n && (t[pos] == '.' || t[pos] == ',')) {
            ++pos;
            // At least one digit must follow the mark. The digits are skipped, not kept, as the
            // result holds whole seconds.
            if (!digit(t, pos)) return std::nullopt;
            while (digit(t, pos)) ++pos;
        }
        if (pos < n && (t[pos] == 'Z' || t[pos] == 'z')) {
            ++pos;
            p.has_zone = true;
        } else if (pos < n && (t[pos] == '+' || t[pos] == '-')) {
            // The offset is checked for range and noted in has_zone, but the clock reading stays
            // as written: 10:00:00+08:00 gives second 36000. The colon is optional, so +0800 reads
            // the same.
            auto zh = parse_two_digits(t, pos + 1);
            if (!zh || *zh > 23) return std::nullopt;
            pos += 3;
            if (pos < n && t[pos] == ':') ++pos;
            auto zm = parse_two_digits(t, pos);
            if (!zm || *zm > 59) return std::nullopt;
            pos += 2;
            p.has_zone = true;
        }
        // Anything left over refuses the whole text.
        if (pos != n) return std::nullopt;
    }
    p.seconds = *h * 3600 + *mi * 60 + sec;
    return p;
}

// Walks the text in the order read_date does and names the first fault. When the date part is
// sound the fault lies behind it, so 2024-05-01T25:00 ends at the last message.
std::string diagnose(std::string_view t) {
    if (t.size() < 10) return "input is too short";
    for (std::size_t i = 0; i < 4; ++i)
        if (!digit(t, i)) return "invalid character in year";
    if (t[4] != '-') return "invalid date separator, expected `-`";
    auto m = parse_two_digits(t, 5);
    if (!m) return "invalid character in month";
    if (*m < 1 || *m > 12) return "month value is outside expected range of 1-12";
    if (t[7] != '-') return "invalid date separator, expected `-`";
    auto d = parse_two_digits(t, 8);
    if (!d) return "invalid character in day";
    int y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (!year_month_day{year(y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))}.ok())
        return "day value is outside expected range";
    return "unexpected extra characters at the end of the input";
}

DateTimeParseOutcome from_text(std::string_view t) {
    if (t.empty()) return TextError{"input is too short"};
    // Must come before the number test only in the sense of precedence: a text with dashes is
    // never a plain number, and 20240501 fails here and is read as a timestamp.
    if (auto p = full_form(t)) return *p;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() <= i) return TextError{"input is too short"};
    std::size_t pos = i;
    while (digit(t, pos)) ++pos;
    bool number = pos > i;
    if (number && pos < t.size() && t[pos] == '.') {
        ++pos;
        while (digit(t, pos)) ++pos;
    }
    if (number && pos == t.size()) {
        std::string text(t);
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() + text.size() && !std::isnan(v)) {
            auto r = from_timestamp(v);
            // A number out of range falls through, so text gets a text error and not a timestamp
            // error.
            if (std::holds_alternative<ParsedDateTime>(r)) return r;
        }
    }
    return TextError{diagnose(t)};
}

// Reads the decimal digits of an integer held as text.
DateTimeParseOutcome from_big(std::string_view d) {
    bool neg = !d.empty() && d.front() == '-';
    TimestampError err{std::string(neg ? kBefore : kAfter)};
    std::string_view digits = d;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty()) return err;
    Int128 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return err;
        // Tests before multiplying, so v cannot overflow. A number too long for 128 bits is far
        // outside the timestamp range anyway and gets the same error.
        if (v > (kInt128Max - (c - '0')) / 10) return err;
        v = v * 10 + (c - '0');
    }
    return from_timestamp(static_cast<double>(neg ? -v : v));
}

}  // namespace

// Drops has_zone, so the zone does not survive storing.
WallTime ParsedDateTime::wall() const {
    return WallTime(duration_cast<microseconds>(std::chrono::days(days) + std::chrono::seconds(seconds)));
}

ParsedDateTime parsed_from_wall(WallTime t) {
    // Floors to whole seconds, so half a second before 1970 becomes -1 and not 0.
    auto secs = floor<std::chrono::seconds>(t.time_since_epoch()).count();
    ParsedDateTime p;
    p.days = floor_div(secs, 86'400);
    p.seconds = static_cast<std::int32_t>(secs - p.days * 86'400);
    return p;
}

DateTimeParseOutcome parse_datetime_value(const PyValue& value) {
    switch (value.kind()) {
        case PyValue::Kind::Int: return from_timestamp(static_cast<double>(value.as_int()));
        case PyValue::Kind::Big: return from_big(value.as_big());
        case PyValue::Kind::Float:
            if (std::isnan(value.as_float())) return TimestampError{"NaN values not permitted"};
            return from_timestamp(value.as_float());
        case PyValue::Kind::Str: return from_text(value.as_str());
        default: return NotDateTime{};
    }
}

// The outcome must be a failed one; a parsed value would be reported as a wrong type. The message
// goes both into the text and into ctx.
Issue datetime_field_issue(std::string_view field, const PyValue& value, const DateTimeParseOutcome& outcome) {
    if (auto* e = std::get_if<TimestampError>(&outcome)) {
        auto i = body_field_issue(field, "datetime_parsing", "Input should be a valid datetime, " + e->message, value);
        i.ctx = to_py(issue_ctx::Error{e->message});
        return i;
    }
    if (auto* e = std::get_if<TextError>(&outcome)) {
        auto i = body_field_issue(field, "datetime_from_date_parsing",
                                  "Input should be a valid datetime or date, " + e->message, value);
        i.ctx = to_py(issue_ctx::Error{e->message});
        return i;
    }
    return body_field_issue(field, "datetime_type", "Input should be a valid datetime", value);
}

// True when a is at or before b, equal times included. Times with and without a zone have no
// common order, so that mix throws before anything is compared.
bool compare_parsed_datetimes(const ParsedDateTime& a, const ParsedDateTime& b) {
    if (a.has_zone != b.has_zone) throw internal_error(kInternalMessage);
    if (a.days != b.days) return a.days < b.days;
    return a.seconds <= b.seconds;
}

}  // namespace pagelark::services::community
