#pragma once
// In-memory limits held in AppState: a sliding window of allowed actions per
// key, and a lock for keys that failed a password or code check too often.
// Callers pass every number (limit, window, threshold, lock length).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>  // core/sharded_map.hpp uses std::unique_lock without it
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

class RateLimiter : private LimiterClock {
public:
    using LimiterClock::LimiterClock;
    RateLimiter() = default;

    // Records the action and returns when fewer than `limit` actions of `key`
    // lie within the last `window_secs`; otherwise throws the TooManyRequests
    // AppError "操作过于频繁，请 N 秒后重试" (nothing recorded).
    void check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

    // Number of keys held (diagnostics, tests).
    std::size_t key_count() const { return windows_.size(); }

private:
    void sweep(double now);

    ShardedMap<std::string, std::deque<double>> windows_;
    std::atomic<std::uint64_t> last_sweep_{0};
};

class LoginAttemptLimiter : private LimiterClock {
public:
    using LimiterClock::LimiterClock;
    LoginAttemptLimiter() = default;

    // Throws TooManyRequests "尝试过于频繁，请 N 秒后重试" for the first key
    // (in the given order) that is locked now. Changes nothing.
    void check(const std::vector<std::string>& keys) const;
    // Counts one failure of `key`; the `threshold`-th failure of a series
    // locks the key for `lock_secs`.
    void record_failure(std::string_view key, std::uint32_t threshold, double lock_secs);
    // Forgets the keys, locked or not.
    void clear(const std::vector<std::string>& keys);

    std::size_t key_count() const { return entries_.size(); }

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
void check_login_attempts(const LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);
void record_login_failure(LoginAttemptLimiter& limiter, std::string_view key, std::uint32_t threshold,
                          double lock_secs);
void clear_login_failures(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);

}  // namespace pagelark::services
