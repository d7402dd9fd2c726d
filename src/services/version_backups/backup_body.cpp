/*
 * Turns the upload body and the list query into typed records; most of the work is reading one
 * point in time from several forms. The body reader walks the entries in order and hands each
 * entry's time to parse_snap_at, which picks a reader by the value's type. Numbers go through
 * from_timestamp, while text is tried as a date or date-time first and as a number second. A
 * refused time becomes an issue added to that entry, and reading goes on with the next one.
 */
#include "services/version_backups/backup_body.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/issue_ctx.hpp"
#include "core/py_fields.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "services/community/datetime_text.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kMaxItems = 200;

Issue issue(std::vector<PyValue> loc, std::string kind, std::string msg, PyValue input,
            std::optional<PyValue> ctx = std::nullopt) {
    return Issue{std::move(kind), std::move(loc), std::move(msg), std::move(input), std::move(ctx)};
}

// ---- snap_at ----------------------------------------------------------------

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be 1 to 12, since it indexes the table; both callers check it first.
// February has 29 days in 2000 and 2024 but 28 in 1900.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Splits the seconds into a day number and a time of day, then builds the calendar date with
// integers alone. The resulting fields are UTC.
db::DateTime from_unix(std::int64_t s) {
    // Rounds down for negative times too, so that secs stays within 0 to 86399. For s = -1 this
    // gives day -1 and second 86399, which is 1969-12-31 23:59:59.
    std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    std::int64_t secs = s - days * 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 0000-03-01. Starting years in March puts
    // the leap day last, so month lengths need no leap case. Day 0 gives z = 719468, era 4, doe
    // 135080, yoe 369 and doy 306.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February of the next calendar
    // year. For day 0, mp is 10, m is 1 and y goes from 1969 to 1970.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    db::DateTime out;
    out.year = static_cast<int>(y);
    out.month = static_cast<int>(m);
    out.day = static_cast<int>(d);
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>(secs / 60 % 60);
    out.second = static_cast<int>(secs % 60);
    return out;
}

std::string range_reason(double v) {
    return v > 0 ? "dates after 9999 are not supported as unix timestamps"
                 : "dates before 0000 are not supported as unix timestamps";
}

// Returns 1 when the fraction, rounded to microseconds, reaches a full second: 1.9999996 counts as
// 2, while 1.9 stays at 1. Smaller fractions are dropped by the callers.
int rounds_up(double x) { return (x - std::floor(x)) * 1'000'000.0 >= 999'999.5 ? 1 : 0; }

// The instant of a Unix time in seconds or milliseconds, or the reason.
std::variant<db::DateTime, std::string> from_timestamp(double v) {
    constexpr double kLimit = 20'000'000'000.0;
    double fv = std::floor(v);
    // Up to 20000000000 in magnitude the number is seconds, beyond that milliseconds. So
    // 20000000000 falls in the year 2603, but 20000000001 is a moment in August 1970. A value that
    // would round past the limit is not taken as seconds.
    if (std::fabs(fv) <= kLimit && !(rounds_up(v) == 1 && fv >= kLimit))
        return from_unix(static_cast<std::int64_t>(fv) + rounds_up(v));
    double w = v / 1000.0;
    double fw = std::floor(w);
    // Infinity also ends here, before the cast to an integer, which could not represent it.
    if (!std::isfinite(w) || std::fabs(fw) > kLimit) return range_reason(v);
    if (rounds_up(w) == 1 && fw > 19'999'999'999.0) return range_reason(v);
    return from_unix(static_cast<std::int64_t>(fw) + rounds_up(w));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The full date or date-time form; none when the text is not one.
std::optional<db::DateTime> parse_datetime_text(std::string_view t) {
    const std::size_t n = t.size();
    if (n < 10) return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (!digit(t[i])) return std::nullopt;
    // The length check above covers every index up to 9, so the separators can be read directly.
    // Later reads of t[13] and t[16] likewise come after a check on n.
    auto month = parse_two_digits(t, 5);
    auto day = parse_two_digits(t, 8);
    if (t[4] != '-' || t[7] != '-' || !month || !day) return std::nullopt;
    int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month)) return std::nullopt;
    db::DateTime out;
    out.year = year;
    out.month = *month;
    out.day = *day;
    if (n == 10) return out;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    auto hour = parse_two_digits(t, 11);
    auto minute = parse_two_digits(t, 14);
    if (!hour || *hour > 23 || n < 16 || t[13] != ':' || !minute || *minute > 59) return std::nullopt;
    out.hour = *hour;
    out.minute = *minute;
    if (n == 16) return out;
    auto second = parse_two_digits(t, 17);
    if (t[16] != ':' || !second || *second > 59) return std::nullopt;
    out.second = *second;
    std::size_t p = 19;
    // Fraction digits are checked but not stored, because the result holds whole seconds. At least
    // one digit must follow the point or comma.
    if (p < n && (t[p] == '.' || t[p] == ',')) {
        ++p;
        if (p >= n || !digit(t[p])) return std::nullopt;
        while (p < n && digit(t[p])) ++p;
    }
    if (p < n && (t[p] == 'Z' || t[p] == 'z')) {
        ++p;
    } else if (p < n && (t[p] == '+' || t[p] == '-')) {
        // The offset is only checked for range and never applied: 10:00:00+08:00 stays 10:00:00.
        // The colon is optional, so +0800 passes too.
        auto oh = parse_two_digits(t, p + 1);
        if (!oh || *oh > 23) return std::nullopt;
        p += 3;
        if (p < n && t[p] == ':') ++p;
        auto om = parse_two_digits(t, p);
        if (!om || *om > 59) return std::nullopt;
        p += 2;
    }
    if (p != n) return std::nullopt;
    return out;
}

// Repeats the date checks in order to name the first one that fails. It expects text that
// parse_datetime_text has refused, so when the date part is sound the last line blames whatever
// follows it.
std::string text_reason(std::string_view t) {
    if (t.size() < 10) return "input is too short";
    for (int i = 0; i < 4; ++i)
        if (!digit(t[i])) return "invalid character in year";
    if (t[4] != '-') return "invalid date separator, expected `-`";
    auto month = parse_two_digits(t, 5);
    if (!month) return "invalid character in month";
    if (*month < 1 || *month > 12) return "month value is outside expected range of 1-12";
    if (t[7] != '-') return "invalid date separator, expected `-`";
    auto day = parse_two_digits(t, 8);
    if (!day) return "invalid character in day";
    int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (*day < 1 || *day > days_in_month(year, *month)) return "day value is outside expected range";
    return "unexpected extra characters at the end of the input";
}

// A numeric text read as a timestamp; none when it is not one or out of range.
std::optional<db::DateTime> numeric_text(std::string_view t) {
    std::size_t i = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::size_t p = i;
    while (p < t.size() && digit(t[p])) ++p;
    // Needs a digit before the point: "5." is a number, ".5" is not. Exponents, hex and words such
    // as "inf", which strtod would accept, are stopped by this scan.
    if (p == i) return std::nullopt;
    if (p < t.size() && t[p] == '.') {
        ++p;
        while (p < t.size() && digit(t[p])) ++p;
    }
    if (p != t.size()) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    std::string text(t);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
    auto r = from_timestamp(v);
    if (auto* dt = std::get_if<db::DateTime>(&r)) return *dt;
    return std::nullopt;
}

Issue number_issue(std::vector<PyValue> loc, const PyValue& input, const std::string& reason) {
    return issue(std::move(loc), "datetime_parsing", "Input should be a valid datetime, " + reason, input,
                 to_py(issue_ctx::Error{reason}));
}

}  // namespace

SnapAtResult parse_snap_at(const PyValue& value, std::vector<PyValue> loc) {
    if (const auto* i = value.if_int()) {
        // The conversion to double is exact for every integer that can be accepted, as the
        // millisecond limit lies far below 2^53.
        auto r = from_timestamp(static_cast<double>(*i));
        if (auto* dt = std::get_if<db::DateTime>(&r)) return *dt;
        return number_issue(std::move(loc), value, std::get<std::string>(r));
    }
    // Refused without conversion; only the sign matters, to choose between the "after 9999" and
    // "before 0000" reasons.
    if (const auto* big = value.if_big())
        return number_issue(std::move(loc), value, range_reason(!big->empty() && big->front() == '-' ? -1.0 : 1.0));
    if (const auto* f = value.if_float()) {
        // Must come before from_timestamp, where NaN would fail every comparison and be reported
        // as a date out of range.
        if (std::isnan(*f)) return number_issue(std::move(loc), value, "NaN values not permitted");
        auto r = from_timestamp(*f);
        if (auto* dt = std::get_if<db::DateTime>(&r)) return *dt;
        return number_issue(std::move(loc), value, std::get<std::string>(r));
    }
    if (const auto* s = value.if_str()) {
        if (auto dt = parse_datetime_text(*s)) return *dt;
        // Eight digits without dashes are a number, not a date: "20240101" gives 1970-08-23
        // 06:15:01.
        if (auto dt = numeric_text(*s)) return *dt;
        std::string reason = text_reason(*s);
        return issue(std::move(loc), "datetime_from_date_parsing", "Input should be a valid datetime or date, " + reason,
                     value, to_py(issue_ctx::Error{reason}));
    }
    return issue(std::move(loc), "datetime_type", "Input should be a valid datetime", value);
}

namespace {

VersionBackupItem read_item(PyFields& entry) {
    VersionBackupItem item;
    if (!entry.is_object()) return item;
    // The length counts before the trim.
    if (auto ref = entry.text("ref", {1, 64})) {
        std::string_view trimmed = utf8::trim(*ref, true);
        // A ref of blanks alone can pass the length check and still be empty here; the issue
        // carries the text as sent.
        if (trimmed.empty()) entry.add(entry.value_error("ref", "ref 不能为空", PyValue(*ref)));
        item.ref = std::string(trimmed);
    }
    item.title = entry.text_or("title", "", {0, 200});
    item.content = entry.text("content", {0, 2'000'000}).value_or("");
    if (const PyValue* snap = entry.member("snap_at")) {
        auto r = parse_snap_at(*snap, entry.loc("snap_at"));
        if (auto* x = std::get_if<Issue>(&r))
            entry.add(std::move(*x));
        else
            item.snap_at = std::get<db::DateTime>(r);
    } else {
        entry.add(entry.missing("snap_at"));
    }
    return item;
}

}  // namespace

VersionBackupsIn VersionBackupsIn::read(PyFields& in) {
    VersionBackupsIn out;
    const auto* items = in.list("items", {1, kMaxItems});
    if (!items) return out;
    out.items.reserve(items->size());
    // An entry with issues still gets its place in the list, with defaults where a field was
    // refused, so the items alone don't show whether the body was valid.
    for (std::size_t i = 0; i < items->size(); ++i) {
        PyFields entry = in.object_item("items", *items, i);
        out.items.push_back(read_item(entry));
    }
    return out;
}

BackupRefQuery BackupRefQuery::read(PyQuery& q) { return {q.text("ref", {1, 64}).value_or("")}; }

}  // namespace pagelark::services
