#pragma once
// Process-wide state of the calendar (held by AppState): the caches of
// forecasts, place searches, feeds and holiday files, on a clock tests move.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "services/calendar/ttl_cache.hpp"

namespace pagelark::services::calendar {

// One year's holidays: the answer, or none when the year has no file.
class HolidayCache {
public:
    explicit HolidayCache(const MonotonicClock& clock) : clock_(clock) {}
    // Outer none: no live entry.
    std::optional<std::optional<boost::json::value>> get(std::int32_t year);
    void put(std::int32_t year, std::optional<boost::json::value> answer);

private:
    struct Entry {
        std::chrono::steady_clock::time_point expires_at;
        std::optional<boost::json::value> answer;
    };
    const MonotonicClock& clock_;
    std::mutex mu_;
    std::map<std::int32_t, Entry> entries_;
};

// Where the first create of a user's calendar stands, for tests that force
// the race between two first writers.
enum class FirstWriteStep { BeforeInsert, BeforeRetryLock };
using FirstWriteHook = std::function<Task<void>(CallerId caller, FirstWriteStep step)>;

struct CalendarState {
    MonotonicClock clock;
    TtlCache weather_cache{clock, 256};
    TtlCache geocode_cache{clock, 128};
    // 200 feeds of up to 1 MiB would be 200 MiB: 64 MiB of feed text in all.
    TtlCache ics_cache{clock, 200, 64u << 20};
    HolidayCache holidays{clock};
    // Empty in production.
    FirstWriteHook first_write_hook;
};

}  // namespace pagelark::services::calendar
