#pragma once
// Small date services of the writing statistics: the per-user daily order
// key, day steps, the current run of active days and the daily activity walk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_fields.hpp"

namespace pagelark::services::writing_stats {

using Date = std::chrono::year_month_day;
// Date to a count, in date order.
using DayCounts = std::map<std::chrono::sys_days, std::int64_t>;

// SHA-256 over the seed's bytes, "|" and `number` as 8 little-endian bytes;
// the digest's first 8 bytes read little-endian.
std::uint64_t seeded_rank_key(std::string_view seed, std::uint64_t number);

Date previous_day(Date d);

// Exactly "YYYY-MM-DD" naming a calendar date.
std::optional<Date> parse_date_text(std::string_view text);

// The run of consecutive active days ending today, or ending yesterday when
// today is not active.
std::int64_t current_streak(const std::function<bool(std::chrono::sys_days)>& active, Date today);

// One date of the activity heatmap.
struct DailyActivity {
    std::int64_t created = 0;
    std::string day;
    std::int64_t edited = 0;
};
PAGELARK_RECORD(DailyActivity, created, day, edited)

// Walks the dates of `walked` from `start` on, giving each date's created
// and edited counts.
class DailyActivityWalk {
public:
    DailyActivityWalk(const DayCounts& walked, Date start, const DayCounts& created, const DayCounts& edited);
    std::optional<DailyActivity> next_daily_activity_entry();

private:
    DayCounts::const_iterator it_, end_;
    const DayCounts& created_;
    const DayCounts& edited_;
};

}  // namespace pagelark::services::writing_stats
