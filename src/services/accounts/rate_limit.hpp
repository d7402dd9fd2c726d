#pragma once
// In-memory limits held in AppState: a sliding window of allowed actions per
// key, and a lock for keys that failed a password or code check too often.
// Callers pass every number (limit, window, threshold, lock length). Both
// tables are bounded: past the bound the key used longest ago (its part of
// the table's) goes, and idle keys go oldest first, without a scan.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/sharded_map.hpp"

namespace pagelark::services {

// Wall-clock seconds since 1970-01-01 UTC with fractions (0 before 1970).
using WallSecondsFn = std::function<double()>;

double wall_seconds(const Clock& clock) noexcept;

// Seconds until a stamp leaves its window, as the retry-after value:
// floor(max(remaining, 0)) + 1, saturating at the largest 64-bit value.
std::uint64_t retry_delay_seconds(double remaining) noexcept;

// The time source of a limiter, which is never copied.
class LimiterClock {
public:
    // Reads the system clock.
    LimiterClock();
    // Follows `clock` (which must outlive the limiter).
    explicit LimiterClock(const Clock& clock);
    explicit LimiterClock(WallSecondsFn now);
    LimiterClock(const LimiterClock&) = delete;
    LimiterClock& operator=(const LimiterClock&) = delete;

protected:
    WallSecondsFn now_;
};

// Keys held at most, and the bytes of a key kept as it is (a longer one is
// kept as its head and a digest of the whole).
inline constexpr std::size_t kRateLimitKeys = 65536;
inline constexpr std::size_t kLoginAttemptKeys = 65536;
inline constexpr std::size_t kLimitKeyBytes = 64;

// The key of a limit counted per client address: `<route>:ip:<address>`,
// IPv6 by its /64.
std::string address_limit_key(std::string_view route, std::string_view ip);

class RateLimiter : private LimiterClock {
public:
    static constexpr MapBound kBound{.entries = kRateLimitKeys, .key_bytes = kLimitKeyBytes};
    explicit RateLimiter(MapBound bound = kBound) : windows_(bound) {}
    explicit RateLimiter(const Clock& clock, MapBound bound = kBound) : LimiterClock(clock), windows_(bound) {}
    explicit RateLimiter(WallSecondsFn now, MapBound bound = kBound) : LimiterClock(std::move(now)), windows_(bound) {}

    // Records the action and returns when fewer than `limit` actions of `key`
    // lie within the last `window_secs`; otherwise throws the TooManyRequests
    // AppError "操作过于频繁，请 N 秒后重试" (nothing recorded).
    void check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

    // Number of keys held, and the entries looked at to drop or keep them
    // (diagnostics, tests).
    std::size_t key_count() const { return windows_.size(); }
    std::uint64_t visited() const { return windows_.visited(); }

private:
    // The stamps within the window, oldest first.
    ShardedMap<std::string, std::vector<double>> windows_;
};

class LoginAttemptLimiter : private LimiterClock {
public:
    static constexpr MapBound kBound{.entries = kLoginAttemptKeys, .key_bytes = kLimitKeyBytes};
    explicit LoginAttemptLimiter(MapBound bound = kBound) : entries_(bound) {}
    explicit LoginAttemptLimiter(const Clock& clock, MapBound bound = kBound)
        : LimiterClock(clock), entries_(bound) {}
    explicit LoginAttemptLimiter(WallSecondsFn now, MapBound bound = kBound)
        : LimiterClock(std::move(now)), entries_(bound) {}

    // Throws TooManyRequests "尝试过于频繁，请 N 秒后重试" for the first key
    // (in the given order) that is locked now. Changes no count; the keys
    // held count as used (the last of the table to make room).
    void check(const std::vector<std::string>& keys);
    // Counts one failure of `key`; the `threshold`-th failure of a series
    // locks the key for `lock_secs`.
    void record_failure(std::string_view key, std::uint32_t threshold, double lock_secs);
    // Forgets the keys, locked or not.
    void clear(const std::vector<std::string>& keys);

    std::size_t key_count() const { return entries_.size(); }
    std::uint64_t visited() const { return entries_.visited(); }

    struct Entry {
        double locked_until = 0;  // wall seconds; 0: never locked
        std::uint32_t failures = 0;
        double last_failure = 0;  // wall seconds of the newest failure
    };
    // The entry of `key`, if held (tests).
    std::optional<Entry> entry(std::string_view key) const { return entries_.get(std::string(key)); }

private:
    ShardedMap<std::string, Entry> entries_;
};

// The free-function forms handlers call.
void check_rate_limit(RateLimiter& limiter, std::string_view key, std::uint64_t limit, std::uint64_t window_secs);
void check_login_attempts(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);
void record_login_failure(LoginAttemptLimiter& limiter, std::string_view key, std::uint32_t threshold,
                          double lock_secs);
void clear_login_failures(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);

}  // namespace pagelark::services
