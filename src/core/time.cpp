/*
 * Converts between clock instants, +08:00 wall times and their texts. The formatters break a wall
 * time into fields with split and write them into a stack buffer or through fmt. The parsers move
 * a cursor over the text with digits and lit, then check the calendar date and the clock ranges
 * before a time is built. Parsing reports failure as nullopt, and no state is kept between calls;
 * the current time comes from the Clock passed in.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace pagelark {
namespace ch = std::chrono;

namespace {

struct Fields {
    int y;
    unsigned mo, d, h, mi, s;
};

// Floors rather than truncates, so times before 1970 split rightly: one microsecond before the
// epoch gives 1969-12-31 23:59:59, not a negative time of day. The fraction is lost here.
Fields split(WallTime t) {
    auto day = ch::floor<ch::days>(t);
    ch::year_month_day ymd{day};
    ch::hh_mm_ss hms{ch::floor<ch::seconds>(t - day)};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
            static_cast<unsigned>(hms.seconds().count())};
}

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
    // On failure neither `pos` nor `out` changes, so only a full group of n digits moves the
    // cursor.
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool lit(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Date, separator, time and optional fraction; `pos` ends after them.
std::optional<WallTime> read_wall(std::string_view s, std::size_t& pos, bool rfc) {
    unsigned y, mo, d, h, mi, sec;
    if (!digits(s, pos, 4, y) || !lit(s, pos, '-') || !digits(s, pos, 2, mo) || !lit(s, pos, '-') ||
        !digits(s, pos, 2, d))
        return std::nullopt;
    if (pos >= s.size()) return std::nullopt;
    char sep = s[pos];
    if (!(sep == 'T' || sep == ' ' || (rfc && sep == 't'))) return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h) || !lit(s, pos, ':') || !digits(s, pos, 2, mi) || !lit(s, pos, ':') ||
        !digits(s, pos, 2, sec))
        return std::nullopt;
    ch::microseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        std::int64_t us = 0;
        int used = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the sixth are read but dropped, so ".1234567" gives 123456 microseconds,
            // cut and not rounded.
            if (used < 6) {
                us = us * 10 + (s[pos] - '0');
                ++used;
            }
            ++pos;
        }
        // A point with no digit after it is refused.
        if (pos == start) return std::nullopt;
        // Fills short fractions up to microseconds: ".5" has us = 5 after one digit and ends as
        // 500000.
        while (used < 6) {
            us *= 10;
            ++used;
        }
        frac = ch::microseconds(us);
    }
    ch::year_month_day ymd{ch::year(static_cast<int>(y)), ch::month(mo), ch::day(d)};
    // ok() refuses dates such as 2023-02-29; a leap second written as 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return make_wall_time(static_cast<int>(y), mo, d, h, mi, sec, frac);
}

}  // namespace

// Checks no range: the time parts are simply added, so hour 24 lands on the next day's midnight.
// The date itself must be a real one, which read_wall makes sure of before calling.
WallTime make_wall_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                        ch::microseconds fraction) {
    auto days = ch::local_days(ch::year_month_day{ch::year(year), ch::month(month), ch::day(day)});
    return WallTime(days) + ch::hours(hour) + ch::minutes(minute) + ch::seconds(second) + fraction;
}

WallTime to_cst(ch::system_clock::time_point t) noexcept {
    // The system clock may tick finer than microseconds; flooring also takes instants before 1970
    // to the earlier microsecond.
    auto us = ch::floor<ch::microseconds>(t).time_since_epoch();
    return WallTime(us + kCstOffset);
}

ch::system_clock::time_point cst_to_utc(WallTime t) noexcept {
    return ch::system_clock::time_point(t.time_since_epoch() - kCstOffset);
}

WallTime now_cst(const Clock& clock) noexcept { return to_cst(clock.now_utc()); }

WallTime now_cst_secs(const Clock& clock) noexcept { return ch::floor<ch::seconds>(now_cst(clock)); }

std::string today_cst_string(const Clock& clock) { return format_date(now_cst(clock)); }

namespace {

// Fills from the right with leading zeros and writes no terminator. Digits beyond `width` are
// lost, so callers keep v within it.
void put_digits(char* at, unsigned v, int width) noexcept {
    for (int i = width; i-- > 0; v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

char* write_ymd(int y, unsigned mo, unsigned d, char* out) noexcept {
    // Values too wide for the fixed columns go through fmt, capped at 38 bytes. That leaves ten of
    // the kTimeTextMaxLen bytes, enough for the nine of "THH:MM:SS" that write_datetime adds.
    if (y < 0 || y > 9999 || mo > 99 || d > 99) return fmt::format_to_n(out, kTimeTextMaxLen - 10, "{:04}-{:02}-{:02}", y, mo, d).out;
    put_digits(out, static_cast<unsigned>(y), 4);
    out[4] = '-';
    put_digits(out + 5, mo, 2);
    out[7] = '-';
    put_digits(out + 8, d, 2);
    return out + 10;
}

}  // namespace

char* write_datetime(WallTime t, char* out) noexcept {
    auto f = split(t);
    // The time is placed from the returned end, not at a fixed column, because a year outside
    // 0..9999 can make the date longer than ten bytes.
    char* p = write_ymd(f.y, f.mo, f.d, out);
    *p = 'T';
    put_digits(p + 1, f.h, 2);
    p[3] = ':';
    put_digits(p + 4, f.mi, 2);
    p[6] = ':';
    put_digits(p + 7, f.s, 2);
    return p + 9;
}

char* write_date(ch::year_month_day d, char* out) noexcept {
    return write_ymd(static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     out);
}

std::string format_datetime(WallTime t) {
    char buf[kTimeTextMaxLen];
    // Built from a begin and end pointer, since the buffer has no terminator.
    return std::string(buf, write_datetime(t, buf));
}

std::string format_date(WallTime t) {
    auto f = split(t);
    char buf[kTimeTextMaxLen];
    return std::string(buf, write_ymd(f.y, f.mo, f.d, buf));
}

std::string format_date(ch::year_month_day d) {
    char buf[kTimeTextMaxLen];
    return std::string(buf, write_date(d, buf));
}

std::string format_file_stamp(WallTime t) {
    auto f = split(t);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", f.y, f.mo, f.d, f.h, f.mi, f.s);
}

std::optional<ch::year_month_day> parse_date_exact(std::string_view text, int min_year) {
    std::size_t pos = 0;
    unsigned y, mo, d;
    // The final test on `pos` refuses anything after the day, even a blank.
    if (!digits(text, pos, 4, y) || !lit(text, pos, '-') || !digits(text, pos, 2, mo) || !lit(text, pos, '-') ||
        !digits(text, pos, 2, d) || pos != text.size())
        return std::nullopt;
    ch::year_month_day ymd{ch::year(static_cast<int>(y)), ch::month(mo), ch::day(d)};
    // Year 0 is a valid chrono year, so "0000-01-01" passes with min_year 0 and is refused with 1.
    if (!ymd.ok() || static_cast<int>(y) < min_year) return std::nullopt;
    return ymd;
}

std::optional<WallTime> parse_datetime_exact(std::string_view text) {
    // The fixed length stands in for an end check: ten date bytes, the T and eight time bytes make
    // 19.
    if (text.size() != 19 || text[10] != 'T') return std::nullopt;
    auto ymd = parse_date_exact(text.substr(0, 10));
    std::size_t pos = 11;
    unsigned h, mi, sec;
    if (!ymd || !digits(text, pos, 2, h) || !lit(text, pos, ':') || !digits(text, pos, 2, mi) ||
        !lit(text, pos, ':') || !digits(text, pos, 2, sec) || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    return WallTime(ch::local_days(*ymd)) + ch::hours(h) + ch::minutes(mi) + ch::seconds(sec);
}

std::optional<WallTime> parse_datetime_loose(std::string_view text) {
    auto s = utf8::trim(text);
    if (s.empty()) return std::nullopt;

    // RFC 3339: a zone makes it an instant.
    std::size_t pos = 0;
    // A missing or malformed zone is no error yet: `offset` stays empty and the stricter reading
    // below decides.
    if (auto wall = read_wall(s, pos, true); wall && pos < s.size()) {
        char z = s[pos];
        std::optional<ch::minutes> offset;
        if ((z == 'Z' || z == 'z') && pos + 1 == s.size()) {
            offset = ch::minutes(0);
        } else if (z == '+' || z == '-') {
            std::size_t p = pos + 1;
            unsigned oh, om;
            if (digits(s, p, 2, oh) && lit(s, p, ':') && digits(s, p, 2, om) && p == s.size() && oh <= 23 &&
                om <= 59) {
                auto m = ch::minutes(oh * 60 + om);
                offset = z == '+' ? m : -m;
            }
        }
        // Taking off the offset gives UTC, and adding eight hours gives the wall time:
        // 2024-01-01T00:00:00+09:00 becomes 2023-12-31T23:00:00.
        if (offset) return WallTime(wall->time_since_epoch() - *offset + kCstOffset);
    }

    pos = 0;
    // Read again without the RFC leniency, so a lowercase t passes only with a zone. Text left
    // over, such as a bad zone, makes the whole input fail.
    auto wall = read_wall(s, pos, false);
    if (wall && pos == s.size()) return wall;
    return std::nullopt;
}

}  // namespace pagelark
