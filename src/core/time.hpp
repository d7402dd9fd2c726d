#pragma once
// Wall times of the system: dates and times in the fixed zone +08:00,
// whatever zone the machine is set to, kept without zone. Microsecond
// resolution, as MySQL's DATETIME(6) keeps them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace pagelark {

using WallTime = std::chrono::local_time<std::chrono::microseconds>;

inline constexpr std::chrono::hours kCstOffset{8};

// The instant as +08:00 wall time.
WallTime to_cst(std::chrono::system_clock::time_point t) noexcept;
// The wall time as the instant it names.
std::chrono::system_clock::time_point cst_to_utc(WallTime t) noexcept;

WallTime now_cst(const Clock& clock) noexcept;
WallTime now_cst_secs(const Clock& clock) noexcept;  // fraction dropped
std::string today_cst_string(const Clock& clock);

// "%Y-%m-%dT%H:%M:%S"; the fraction is dropped, not rounded.
std::string format_datetime(WallTime t);
// "%Y-%m-%d".
std::string format_date(WallTime t);
std::string format_date(std::chrono::year_month_day d);

// The same texts written at `out`, which has room for kTimeTextMaxLen
// bytes; they return the end of the text. Lists write thousands of these:
// the years 0..9999 are written digit by digit, others by the formatter.
inline constexpr std::size_t kTimeTextMaxLen = 48;
char* write_datetime(WallTime t, char* out) noexcept;
char* write_date(std::chrono::year_month_day d, char* out) noexcept;
// File-name stamp "%Y%m%d-%H%M%S".
std::string format_file_stamp(WallTime t);

// Client date-times: RFC 3339 with a zone (converted to +08:00), else
// "YYYY-MM-DD[T ]HH:MM:SS[.fraction]" taken as wall time. Anything else,
// including a date alone, gives nullopt.
std::optional<WallTime> parse_datetime_loose(std::string_view text);

// Exactly "YYYY-MM-DD" in ASCII digits, naming a calendar date of year
// min_year or later ("%Y" readers pass 1: they know no year 0).
std::optional<std::chrono::year_month_day> parse_date_exact(std::string_view text, int min_year = 0);
// Exactly "YYYY-MM-DDTHH:MM:SS", read the same way.
std::optional<WallTime> parse_datetime_exact(std::string_view text);

WallTime make_wall_time(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                        unsigned second = 0, std::chrono::microseconds fraction = {});

}  // namespace pagelark
