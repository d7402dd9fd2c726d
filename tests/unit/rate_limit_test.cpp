#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "error.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::services {
namespace {

// A settable wall time in seconds.
struct FakeTime {
    double t = 0;
    WallSecondsFn fn() {
        return [this] { return t; };
    }
};

// Runs the call; nullopt when allowed, else the retry delay (after checking
// that the message carries the same number as the header).
template <class F>
std::optional<std::uint64_t> refusal(F call, std::string_view prefix) {
    try {
        call();
        return std::nullopt;
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::TooManyRequests);
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.text(), std::string(prefix) + "，请 " + std::to_string(e.retry_after()) + " 秒后重试");
        return e.retry_after();
    }
}

std::optional<std::uint64_t> rate(RateLimiter& rl, std::string_view key, std::uint64_t limit, std::uint64_t window) {
    return refusal([&] { check_rate_limit(rl, key, limit, window); }, "操作过于频繁");
}

std::optional<std::uint64_t> attempts(const LoginAttemptLimiter& l, std::vector<std::string> keys) {
    return refusal([&] { check_login_attempts(l, keys); }, "尝试过于频繁");
}

TEST(RetryDelay, FloorPlusOneAndSaturation) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        double remaining;
        std::uint64_t delay;
    } cases[] = {{0, 1}, {-5, 1}, {0.5, 1}, {1.0, 2}, {50.3, 51}, {299.999, 300}, {1e30, kMax},
                 {18446744073709551615.0, kMax}};
    for (const auto& c : cases) EXPECT_EQ(retry_delay_seconds(c.remaining), c.delay) << c.remaining;
}

TEST(WallSeconds, FollowsTheClockAndIsZeroBefore1970) {
    Clock clock;
    clock.pin(Clock::time_point(std::chrono::milliseconds(1'700'000'000'250)));
    EXPECT_DOUBLE_EQ(wall_seconds(clock), 1'700'000'000.25);
    clock.pin(Clock::time_point(std::chrono::seconds(-100)));
    EXPECT_EQ(wall_seconds(clock), 0.0);

    // A limiter built on the clock sees it move.
    clock.pin(Clock::time_point(std::chrono::seconds(1000)));
    RateLimiter rl(clock);
    EXPECT_EQ(rate(rl, "k", 1, 60), std::nullopt);
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(rate(rl, "k", 1, 60), 31u);
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(rate(rl, "k", 1, 60), std::nullopt);
}

TEST(RateLimiter, SlidingWindowArithmetic) {
    // Limit 3 per 60 s; each step is (time, expected refusal delay or none).
    struct Step {
        double t;
        std::optional<std::uint64_t> delay;
    } steps[] = {
        {0, std::nullopt},  {1, std::nullopt}, {2, std::nullopt},
        {10, 51},            // floor(0 + 60 - 10) + 1
        {10.7, 50},          // floor(49.3) + 1
        {59.99, 1},          // the first stamp is still inside
        {60, std::nullopt},  // a stamp exactly 60 s old no longer counts
        {60.5, 1},           // 1 and 2 and 60 are inside: floor(1 + 60 - 60.5) + 1
        {61, std::nullopt},
    };
    FakeTime clock;
    RateLimiter rl(clock.fn());
    for (const auto& s : steps) {
        clock.t = s.t;
        EXPECT_EQ(rate(rl, "login:ip:1.2.3.4", 3, 60), s.delay) << "at " << s.t;
    }
}

TEST(RateLimiter, RefusedActionsAreNotRecorded) {
    FakeTime clock;
    RateLimiter rl(clock.fn());
    EXPECT_EQ(rate(rl, "k", 1, 10), std::nullopt);
    for (double t : {1.0, 2.0, 5.0, 9.0}) {
        clock.t = t;
        EXPECT_TRUE(rate(rl, "k", 1, 10).has_value());
    }
    // Had the refusals counted, the window would still be full at 10.
    clock.t = 10;
    EXPECT_EQ(rate(rl, "k", 1, 10), std::nullopt);
}

TEST(RateLimiter, LimitZeroAndSeparateKeys) {
    FakeTime clock{500};
    RateLimiter rl(clock.fn());
    EXPECT_EQ(rate(rl, "zero", 0, 60), 61u);
    EXPECT_EQ(rate(rl, "zero", 0, 60), 61u);
    EXPECT_EQ(rate(rl, "a", 1, 60), std::nullopt);
    EXPECT_EQ(rate(rl, "b", 1, 60), std::nullopt);
    EXPECT_EQ(rate(rl, "a", 1, 60), 61u);
}

TEST(RateLimiter, HugeWindowSaturatesTheDelay) {
    FakeTime clock{1000};
    RateLimiter rl(clock.fn());
    const auto big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(rate(rl, "k", 1, big), std::nullopt);
    EXPECT_EQ(rate(rl, "k", 1, big), big);
}

TEST(RateLimiter, SweepDropsIdleKeysAtMostEvery300Seconds) {
    FakeTime clock;
    RateLimiter rl(clock.fn());
    clock.t = 1000;
    rate(rl, "a", 5, 60);  // the first call sweeps (last sweep 0)
    clock.t = 1100;
    rate(rl, "b", 5, 60);
    EXPECT_EQ(rl.key_count(), 2u);

    clock.t = 1300;  // 300 s after the last sweep: not yet
    rate(rl, "c", 0, 60);  // refused calls never sweep, but leave an empty queue
    EXPECT_EQ(rl.key_count(), 3u);

    clock.t = 4700;  // sweeps: a's newest stamp (1000) is older than 4700 - 3600
    rate(rl, "d", 5, 60);
    EXPECT_EQ(rl.key_count(), 2u);  // b (exactly an hour old) and d stay; a and the empty c go
    EXPECT_EQ(rate(rl, "b", 1, 100000), 100000u - 3600u + 1u);

    clock.t = 4800;
    rate(rl, "e", 5, 60);
    clock.t = 9000;  // far past b's hour, but 4300 s after the sweep at 4700: sweeps again
    rate(rl, "f", 5, 60);
    EXPECT_EQ(rl.key_count(), 1u);
}

TEST(LoginAttemptLimiter, LocksAtTheThresholdAndStartsANewSeriesAfterTheLock) {
    FakeTime clock{1000};
    LoginAttemptLimiter l(clock.fn());
    const std::string key = "login:u:7";
    for (int i = 1; i <= 4; ++i) {
        record_login_failure(l, key, 5, 300);
        EXPECT_EQ(attempts(l, {key}), std::nullopt) << i;
    }
    record_login_failure(l, key, 5, 300);
    EXPECT_EQ(attempts(l, {key}), 301u);  // at the very instant of the fifth failure
    clock.t = 1001;
    EXPECT_EQ(attempts(l, {key}), 300u);
    clock.t = 1299.5;
    EXPECT_EQ(attempts(l, {key}), 1u);
    clock.t = 1300;
    EXPECT_EQ(attempts(l, {key}), std::nullopt);

    // The lock has ended: the next failure counts as the first of a new series.
    record_login_failure(l, key, 5, 300);
    EXPECT_EQ(l.entry(key)->failures, 1u);
    EXPECT_EQ(l.entry(key)->locked_until, 0.0);
    for (int i = 2; i <= 4; ++i) record_login_failure(l, key, 5, 300);
    EXPECT_EQ(attempts(l, {key}), std::nullopt);
    record_login_failure(l, key, 5, 300);
    EXPECT_EQ(attempts(l, {key}), 301u);
}

TEST(LoginAttemptLimiter, ThresholdZeroOrOneLocksAtOnceAlsoInANewSeries) {
    for (std::uint32_t threshold : {0u, 1u}) {
        FakeTime clock{100};
        LoginAttemptLimiter l(clock.fn());
        record_login_failure(l, "k", threshold, 60);
        EXPECT_EQ(attempts(l, {"k"}), 61u) << threshold;
        clock.t = 160;
        EXPECT_EQ(attempts(l, {"k"}), std::nullopt);
        record_login_failure(l, "k", threshold, 60);
        EXPECT_EQ(attempts(l, {"k"}), 61u) << threshold;
    }
}

TEST(LoginAttemptLimiter, FirstLockedKeyDecidesAndClearLiftsTheLock) {
    FakeTime clock{100};
    LoginAttemptLimiter l(clock.fn());
    record_login_failure(l, "login:ip:9.9.9.9", 1, 50);
    clock.t = 110;
    record_login_failure(l, "login:u:1", 1, 200);
    EXPECT_EQ(attempts(l, {"login:u:2", "login:u:1"}), 201u);
    EXPECT_EQ(attempts(l, {"login:u:1", "login:ip:9.9.9.9"}), 201u);
    EXPECT_EQ(attempts(l, {"login:ip:9.9.9.9", "login:u:1"}), 41u);
    EXPECT_EQ(attempts(l, {}), std::nullopt);

    clear_login_failures(l, {"login:u:1", "never-seen"});
    EXPECT_EQ(attempts(l, {"login:u:2", "login:u:1"}), std::nullopt);
    EXPECT_FALSE(l.entry("login:u:1"));
    // Checking changes nothing.
    EXPECT_EQ(l.entry("login:ip:9.9.9.9")->failures, 1u);
}

TEST(LoginAttemptLimiter, CleanUpAbove200EntriesKeepsCountingKeys) {
    FakeTime clock{10'000};
    LoginAttemptLimiter l(clock.fn());
    for (int i = 0; i < 250; ++i) record_login_failure(l, "login:ip:10.0.0." + std::to_string(i), 5, 300);
    EXPECT_EQ(l.key_count(), 250u);

    // With many keys held, a key that keeps failing still reaches its lock.
    for (int i = 0; i < 4; ++i) record_login_failure(l, "login:u:42", 5, 300);
    EXPECT_EQ(attempts(l, {"login:u:42"}), std::nullopt);
    EXPECT_EQ(l.entry("login:u:42")->failures, 4u);
    record_login_failure(l, "login:u:42", 5, 300);
    EXPECT_EQ(attempts(l, {"login:u:42"}), 301u);
}

TEST(LoginAttemptLimiter, CleanUpDropsOnlyExpiredEntries) {
    FakeTime clock{0};
    LoginAttemptLimiter l(clock.fn());
    clock.t = 10'000;
    record_login_failure(l, "ended-long-ago", 1, 100);  // lock ends at 10100
    clock.t = 99'000;
    record_login_failure(l, "idle-counting", 5, 100);  // newest failure at 99000
    clock.t = 200'000;
    record_login_failure(l, "ended-recently", 1, 100);  // lock ends at 200100
    clock.t = 200'600;
    record_login_failure(l, "locked", 1, 1000);  // locked until 201600
    for (int i = 0; i < 200; ++i) record_login_failure(l, "filler-" + std::to_string(i), 5, 100);

    // 204 entries at 200650: the clean-up ran with the last filler.
    clock.t = 200'650;
    record_login_failure(l, "trigger", 5, 100);
    EXPECT_FALSE(l.entry("ended-long-ago"));  // lock over for more than 600 s
    EXPECT_FALSE(l.entry("idle-counting"));   // counting, but idle for more than a day
    EXPECT_TRUE(l.entry("ended-recently"));   // lock ended 550 s ago
    EXPECT_TRUE(l.entry("locked"));
    EXPECT_TRUE(l.entry("trigger"));
    EXPECT_TRUE(l.entry("filler-0"));
    EXPECT_EQ(l.key_count(), 203u);
}

}  // namespace
}  // namespace pagelark::services
