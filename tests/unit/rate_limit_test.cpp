#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "error.hpp"
#include "services/accounts/rate_limit.hpp"
#include "support/log_capture.hpp"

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

std::optional<std::uint64_t> attempts(LoginAttemptLimiter& l, std::vector<std::string> keys) {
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

TEST(RateLimiter, IdleWindowsGoAfterAnHourOldestFirst) {
    FakeTime clock;
    RateLimiter rl(clock.fn(), MapBound{.entries = 100, .shards = 1});
    clock.t = 1000;
    rate(rl, "a", 5, 60);
    clock.t = 1100;
    rate(rl, "b", 5, 60);
    clock.t = 1200;
    rate(rl, "c", 0, 60);  // refused: its window is empty
    EXPECT_EQ(rl.key_count(), 3u);

    clock.t = 4700;  // a's newest stamp is more than an hour old; b's exactly an hour
    rate(rl, "d", 5, 60);
    EXPECT_EQ(rl.key_count(), 3u);
    EXPECT_EQ(rate(rl, "b", 1, 100000), 100000u - 3600u + 1u) << "b keeps its stamp";
    EXPECT_EQ(rl.key_count(), 2u) << "b, refused, is used: the empty c is the oldest and goes";

    clock.t = 9000;
    rate(rl, "e", 5, 60);
    EXPECT_EQ(rl.key_count(), 1u);
}

// A flood of fresh keys (one address each, some long) beside one caller who
// keeps at its limit: the table stays at its bound, each check looks at no
// more than on an empty table, and the caller stays refused.
TEST(RateLimiter, AFloodOfFreshKeysKeepsTheBoundTheCostAndTheLimitOfAKeyInUse) {
    FakeTime clock{1000};
    // The sign-in's part: 64 keys.
    RateLimiter rl(clock.fn(), MapBound{.entries = 4 * 64, .key_bytes = kLimitKeyBytes});
    const std::string active = address_limit_key("login", "198.51.100.7");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rate(rl, active, 3, 60), std::nullopt);
    for (int i = 0; i < 20'000; ++i) {
        clock.t = 1000 + i * 0.002;
        if (i % 3 == 0) EXPECT_TRUE(rate(rl, active, 3, 60).has_value()) << i;
        const std::string ip = i % 2 ? std::string(4000, 'f') + std::to_string(i) : "10.1." + std::to_string(i);
        const std::uint64_t before = rl.visited();
        EXPECT_EQ(rate(rl, "login:ip:" + ip, 3, 60), std::nullopt);
        // The entry that makes room, the idle one looked at.
        EXPECT_LE(rl.visited() - before, 2u) << i;
        EXPECT_LE(rl.key_count(), 64u);
    }
    EXPECT_EQ(rl.key_count(), 64u);

    // The stated bound of the process's limiter: the routes of callers
    // without a sign-in, every part filled past its bound, hold the stated
    // keys in all; the windows of signed-in users are each kept beside them.
    RateLimiter wide(clock.fn());
    std::vector<std::string> routes{"login:ip:", "login2fa:ip:"};
    for (std::size_t r = 0; r < kAddressRouteParts; ++r) routes.push_back("route" + std::to_string(r) + ":ip:");
    EXPECT_EQ(wide.part_bound("login:ip:1"), kRateLimitKeys / 4);
    EXPECT_EQ(wide.part_bound("route0:ip:1"), 4096u);
    EXPECT_EQ(wide.part_bound("route0:u:1"), MapBound::kNone);
    for (const auto& route : routes) {
        const std::size_t part = wide.part_bound(route + "1");
        for (std::size_t i = 0; i < 2 * part; ++i) rate(wide, route + std::to_string(i), 1, 60);
    }
    EXPECT_EQ(wide.key_count(), kRateLimitKeys);
    constexpr std::size_t kUsersWindows = 64 * 2048;
    for (std::size_t i = 0; i < kUsersWindows; ++i)
        rate(wide, "route" + std::to_string(i % 64) + ":u:" + std::to_string(i / 64), 1, 60);
    EXPECT_EQ(wide.key_count(), kRateLimitKeys + kUsersWindows);
}

TEST(RateLimiter, AddressKeysTakeIPv6ByItsSlash64) {
    EXPECT_EQ(address_limit_key("login", "203.0.113.5"), "login:ip:203.0.113.5");
    EXPECT_EQ(address_limit_key("login", "2001:db8:1:2::5"), "login:ip:2001:db8:1:2::/64");
    EXPECT_EQ(address_limit_key("login", "2001:db8:1:2:ffff:ffff:ffff:ffff"), "login:ip:2001:db8:1:2::/64");
    EXPECT_EQ(address_limit_key("login", "2001:db8:1:3::5"), "login:ip:2001:db8:1:3::/64");
    EXPECT_EQ(address_limit_key("shareview", std::string(4000, 'a')), "shareview:ip:" + std::string(64, 'a'));

    // One /64 is one window.
    FakeTime clock{100};
    RateLimiter rl(clock.fn());
    EXPECT_EQ(rate(rl, address_limit_key("login", "2001:db8:1:2::1"), 1, 60), std::nullopt);
    EXPECT_EQ(rate(rl, address_limit_key("login", "2001:db8:1:2::2"), 1, 60), 61u);
    EXPECT_EQ(rate(rl, address_limit_key("login", "2001:db8:1:3::1"), 1, 60), std::nullopt);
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

TEST(LoginAttemptLimiter, IdleKeysGoADayAfterTheirNewestFailureOldestFirst) {
    FakeTime clock{0};
    LoginAttemptLimiter l(clock.fn(), MapBound{.entries = 1000, .shards = 1});
    clock.t = 10'000;
    record_login_failure(l, "ended-long-ago", 1, 100);  // lock ends at 10100
    clock.t = 99'000;
    record_login_failure(l, "idle-counting", 5, 100);  // newest failure at 99000
    clock.t = 100'000;
    record_login_failure(l, "counting", 5, 100);
    clock.t = 120'000;
    record_login_failure(l, "locked", 1, 100'000);  // locked until 220000

    clock.t = 186'400;  // a day after the newest failure of "counting"
    record_login_failure(l, "trigger", 5, 100);
    EXPECT_FALSE(l.entry("ended-long-ago"));
    EXPECT_FALSE(l.entry("idle-counting"));
    EXPECT_EQ(l.entry("counting")->failures, 1u) << "a day to the second: still counting";
    EXPECT_TRUE(l.entry("locked"));
    EXPECT_EQ(l.key_count(), 3u);
    EXPECT_EQ(attempts(l, {"locked"}), 33'601u);
}

// A spray of fresh names from fresh addresses (some long): the table stays
// at its bound and each failure costs what it costs on an empty table; a
// locked key that is being tried keeps its lock while others come and go.
TEST(LoginAttemptLimiter, AFloodOfFreshKeysKeepsTheBoundTheCostAndTheLocks) {
    FakeTime clock{10'000};
    LoginAttemptLimiter l(clock.fn(), MapBound{.entries = 64, .key_bytes = kLimitKeyBytes});
    for (int i = 0; i < 10; ++i) record_login_failure(l, "u:victim", 10, 900);
    for (int i = 0; i < 20'000; ++i) {
        clock.t = 10'000 + i * 0.01;
        // Tried again between every two fresh keys: no shard takes its part
        // of four in between.
        EXPECT_TRUE(attempts(l, {"victim:192.0.2.1", "u:victim"}).has_value()) << i;
        const std::string name = (i % 2 ? std::string(250, 'n') : std::string()) + "ghost" + std::to_string(i);
        const std::uint64_t before = l.visited();
        for (const auto& key : {name + ":10.2." + std::to_string(i), "u:" + name}) record_login_failure(l, key, 5, 300);
        // For each: the entry that makes room, the idle one looked at.
        EXPECT_LE(l.visited() - before, 4u) << i;
        EXPECT_LE(l.key_count(), 64u);
    }
    EXPECT_EQ(l.key_count(), 64u);

    // The stated bound of the process's limiter.
    LoginAttemptLimiter wide(clock.fn());
    for (std::size_t i = 0; i < kLoginAttemptKeys + 16384; ++i) record_login_failure(wide, "u:" + std::to_string(i), 10, 900);
    EXPECT_EQ(wide.key_count(), kLoginAttemptKeys);
}

// Fresh keys past the bound push out entries that only count, never one
// that refuses: a lock in force, a full window. Each flood is twice the
// bound of the process's tables, within the lock or the window.
TEST(LoginAttemptLimiter, LocksInForceStayThroughAFloodOfTwiceTheBound) {
    FakeTime clock{10'000};
    LoginAttemptLimiter l(clock.fn());
    for (int i = 0; i < 10; ++i) record_login_failure(l, "login:u:7", 10, 900);
    for (int i = 0; i < 5; ++i) record_login_failure(l, "pwd:7", 5, 300);
    for (std::size_t i = 0; i < 2 * kLoginAttemptKeys; ++i) {
        clock.t = 10'000 + static_cast<double>(i) * 0.001;
        record_login_failure(l, "login:n:ghost" + std::to_string(i), 10, 900);
    }
    EXPECT_LE(l.key_count(), kLoginAttemptKeys);
    clock.t = 10'200;
    EXPECT_EQ(attempts(l, {"login:u:7"}), 701u);
    EXPECT_EQ(attempts(l, {"pwd:7"}), 101u);
}

// Fresh names that find no account, each locked, fill a table of their own:
// an account's keys still find room, and a new name (a typo) is tried
// uncounted, never told it tried too often, with a line that says so.
TEST(LoginAttemptLimiter, LockedFreshNamesLeaveAccountsTheirRoom) {
    test::LogCapture log("pagelark_backend::services::rate_limit");
    FakeTime clock{10'000};
    LoginAttemptLimiter l(clock.fn());
    for (std::size_t i = 0; i < 2 * kLoginAttemptKeys; ++i) {
        clock.t = 10'000 + static_cast<double>(i) * 0.001;
        try {
            record_login_failure(l, "name@10.9.0.1:ghost" + std::to_string(i), 1, 300);
        } catch (const AppError&) {
        }
    }
    const std::vector<std::string> account{"acct:7@192.0.2.1", "acct:7"};
    EXPECT_EQ(attempts(l, account), std::nullopt);
    for (int i = 0; i < 5; ++i) record_login_failure(l, account[0], 5, 300);
    EXPECT_EQ(attempts(l, account), 301u);

    clock.t += 60;
    l.write_due_lines();  // the fill's own past the room
    const std::size_t held = l.key_count();
    const std::vector<std::string> typo{"name@192.0.2.1:someone", "name:someone"};
    EXPECT_EQ(attempts(l, typo), std::nullopt);
    for (const auto& key : typo) {
        EXPECT_EQ(l.count_failure(key, 5, 300), std::nullopt) << key;
        EXPECT_FALSE(l.entry(key)) << key;
    }
    EXPECT_EQ(l.key_count(), held);
    clock.t += 60;
    l.write_due_lines();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "warning|pagelark_backend::services::rate_limit|sign-in failure counts of names that "
                            "found no account: every entry refuses, 2 failures of new names not counted since the "
                            "last such line");
}

TEST(RateLimiter, FullWindowsStayThroughAFloodOfTwiceTheBoundAndSignedInOnesBesideIt) {
    FakeTime clock{10'000};
    RateLimiter rl(clock.fn());
    const std::string full = address_limit_key("login", "198.51.100.7");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rate(rl, full, 20, 60), std::nullopt) << i;
    // The console's unlocks: 3 of 5 in 300 s, a window that still allows.
    const std::string console = "admin_access:u:1";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rate(rl, console, 5, 300), std::nullopt) << i;
    for (std::size_t i = 0; i < 2 * kRateLimitKeys; ++i) {
        clock.t = 10'000 + static_cast<double>(i) * 0.0002;
        const std::string ip = "2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::1";
        EXPECT_EQ(rate(rl, address_limit_key("login", ip), 20, 60), std::nullopt) << i;
    }
    clock.t = 10'030;
    EXPECT_EQ(rate(rl, full, 20, 60), 31u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rate(rl, console, 5, 300), std::nullopt) << i;
    EXPECT_EQ(rate(rl, console, 5, 300), 271u);
}

// One route's windows, all full, from more addresses than the whole table
// holds, refuse that route's newcomers for at most that route's window; every
// other route's newcomers, the sign-in's first, find room.
TEST(RateLimiter, OneRoutesFullWindowsRefuseOnlyThatRoutesNewcomers) {
    struct Route {
        const char* name;
        std::uint64_t limit, window;
    };
    const Route reports{"client-errors", 60, 600}, sign_in{"login", 20, 60}, second_step{"login2fa", 10, 60},
        shares{"shareview", 60, 60};
    const MapBound bound{.entries = 1024, .key_bytes = kLimitKeyBytes};
    for (const Route& filler : {reports, sign_in}) {
        FakeTime clock{10'000};
        RateLimiter rl(clock.fn(), bound);
        for (std::size_t i = 0; i < 4 * bound.entries; ++i) {
            clock.t = 10'000 + static_cast<double>(i) * 0.001;
            const std::string key = address_limit_key(filler.name, "2001:db8:5:" + std::to_string(i) + "::1");
            for (std::uint64_t n = 0; n < filler.limit; ++n) rate(rl, key, filler.limit, filler.window);
        }
        EXPECT_LE(rl.key_count(), bound.entries) << filler.name;
        // One more spends the newcomers' shared window.
        const std::string spender = address_limit_key(filler.name, "198.51.100.9");
        for (std::uint64_t n = 0; n < (kNewcomerShare + 1) * filler.limit; ++n)
            rate(rl, spender, filler.limit, filler.window);
        clock.t += 1;
        // The sign-in's newcomer has a count of its own to its limit; the
        // reports' has only the shared window.
        const std::string newcomer = address_limit_key(filler.name, "198.51.100.1");
        const std::uint64_t own = std::string_view(filler.name) == sign_in.name ? filler.limit : 0;
        for (std::uint64_t n = 0; n < own; ++n)
            EXPECT_EQ(rate(rl, newcomer, filler.limit, filler.window), std::nullopt) << filler.name << " " << n;
        const auto past = rate(rl, newcomer, filler.limit, filler.window);
        ASSERT_TRUE(past.has_value()) << filler.name << ": its part and its newcomers' window are full";
        EXPECT_LE(*past, filler.window) << filler.name;
        for (const Route& other : {reports, sign_in, second_step, shares}) {
            if (std::string_view(other.name) == filler.name) continue;
            EXPECT_EQ(rate(rl, address_limit_key(other.name, "198.51.100.2"), other.limit, other.window), std::nullopt)
                << other.name << " beside full " << filler.name;
        }
        EXPECT_EQ(rate(rl, "fbcreate:u:7", 10, 600), std::nullopt) << filler.name;
    }
}

// A newcomer that finds its route's part holding only windows in use is
// judged by one window all such newcomers of the route share, 8 times the
// route's limit over its window, its first call included: let in below it,
// refused past it as the limit refuses (until its first stamp leaves), with
// a line that names the route at once and then once a minute while counts
// wait. Another route's newcomers find their own part.
TEST(RateLimiter, NewcomersOfAFullPartShareOneWindowOfTheirRoute) {
    test::LogCapture log("pagelark_backend::services::rate_limit");
    FakeTime clock{1000};
    // Every route but the sign-in's a part of 4 windows.
    RateLimiter rl(clock.fn(), MapBound{.entries = 64, .shards = 1});
    ASSERT_EQ(rl.part_bound(address_limit_key("shareview", "192.0.2.1")), 4u);
    auto key = [](int address) { return address_limit_key("shareview", "192.0.2." + std::to_string(address)); };
    auto view = [&](int address) { return rate(rl, key(address), 3, 60); };
    // One call each: windows below their limit are kept while they last too.
    for (int a = 1; a <= 4; ++a) ASSERT_EQ(view(a), std::nullopt) << a;

    clock.t = 1000.5;
    for (int a = 10; a < 10 + 3 * 8; ++a) EXPECT_EQ(view(a), std::nullopt) << a << ": in the shared window";
    EXPECT_EQ(view(100), 61u) << "the shared window is full until its first stamp leaves at 1060.5";
    const auto cause = rl.count(key(101), 3, 60);
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->cause, RefusalCause::no_room);
    EXPECT_EQ(view(1), std::nullopt) << "a window in the part keeps its own limit";
    EXPECT_EQ(view(1), std::nullopt);
    EXPECT_EQ(view(1), 60u);
    EXPECT_EQ(rate(rl, address_limit_key("tpluse", "192.0.2.100"), 30, 60), std::nullopt);
    EXPECT_EQ(rl.key_count(), 5u);

    clock.t = 1030;
    rl.write_due_lines();  // 29.5 s after the first line
    clock.t = 1060.5;
    rl.write_due_lines();
    rl.write_due_lines();  // nothing waits
    // The fill's windows have ended: newcomers find room in the part again.
    clock.t = 1061;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(view(102), std::nullopt) << n;
    EXPECT_EQ(view(102), 61u);
    rl.write_due_lines();

    // A limit of 0 lets no newcomer in.
    RateLimiter none(clock.fn(), MapBound{.entries = 64, .shards = 1});
    for (int a = 1; a <= 4; ++a) rate(none, address_limit_key("tpluse", "192.0.2." + std::to_string(a)), 1, 60);
    EXPECT_EQ(rate(none, address_limit_key("tpluse", "192.0.2.5"), 0, 60), 61u);

    const std::string line = "warning|pagelark_backend::services::rate_limit|rate-limit windows of shareview: every "
                             "entry of its part is in its window; 0 new keys let in by their own counts, ";
    const std::string tail = " by its newcomers' shared window (24 per 60 s) since the last such line";
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], line + "1 let in and 0 refused" + tail);
    EXPECT_EQ(lines[1], line + "23 let in and 2 refused" + tail);
    EXPECT_EQ(lines[2], "warning|pagelark_backend::services::rate_limit|rate-limit windows of tpluse: every entry of "
                        "its part is in its window; 0 new keys let in by their own counts, 0 let in and 1 refused by "
                        "its newcomers' shared window (0 per 60 s) since the last such line");
}

// Addresses that take turns past a reports part full of windows in use: none
// of those windows is forgotten while it lasts, so whatever the number of
// addresses, what gets past is the part's windows at their limit and the
// newcomers' shared window. Each round brings fresh addresses that send their
// limit, their calls interleaved as a flood's are.
TEST(RateLimiter, AddressesTakingTurnsPastThePartGetItsRoomAndTheSharedWindowAlone) {
    constexpr std::uint64_t kLimit = 60, kWindow = 600;
    FakeTime clock{10'000};
    RateLimiter rl(clock.fn(), MapBound{.entries = 1024, .shards = 1});
    auto key = [](int a) { return address_limit_key("client-errors", "2001:db8:7:" + std::to_string(a) + "::1"); };
    const std::size_t room = rl.part_bound(key(0));
    ASSERT_EQ(room, 64u);
    std::uint64_t let_in = 0;
    int address = 0;
    for (int round = 0; round < 8; ++round) {
        clock.t = 10'000 + 20.0 * round;
        const int first = address;
        address += 24;
        for (std::uint64_t n = 0; n < kLimit; ++n)
            for (int a = first; a < address; ++a) {
                clock.t += 0.001;
                if (!rl.count(key(a), kLimit, kWindow)) ++let_in;
            }
    }
    EXPECT_EQ(let_in, room * kLimit + kNewcomerShare * kLimit) << "from " << address << " addresses";
    const auto past = rl.count(key(address), kLimit, kWindow);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->cause, RefusalCause::no_room);
    EXPECT_LE(past->delay, kWindow);
    EXPECT_EQ(rl.key_count(), room);
}

// A flood's fresh /64s, 21 empty names in a row each, fill the sign-in's part and
// spend its newcomers' shared window; a new address that types a wrong
// password and then the right one makes two calls of its own: each newcomer
// of the sign-in is counted by its address, to the route's limit, and only
// past it judged by the shared window.
TEST(RateLimiter, ASignInNewcomerKeepsACountOfItsOwnBesideAFlood) {
    constexpr std::uint64_t kLimit = 20, kWindow = 60;
    constexpr int kFlood = 3000;
    FakeTime clock{10'000};
    RateLimiter rl(clock.fn(), MapBound{.entries = 256, .key_bytes = kLimitKeyBytes, .shards = 1});
    auto key = [](int a) {
        return address_limit_key("login", "2001:db8:" + std::to_string(a / 65536) + ":" + std::to_string(a % 65536) +
                                              "::1");
    };
    ASSERT_EQ(rl.part_bound(key(0)), 64u);
    std::uint64_t let_in = 0;
    for (int a = 0; a < kFlood; ++a)
        for (std::uint64_t n = 0; n <= kLimit; ++n) {
            clock.t += 0.0005;
            if (!rl.count(key(a), kLimit, kWindow)) ++let_in;
        }
    // Each address its limit, the shared window once: a newcomer's count may
    // only be above its own where every cell of it is shared (rare at this
    // size), and then it is refused sooner, never later.
    EXPECT_LE(let_in, kFlood * kLimit + kNewcomerShare * kLimit);
    EXPECT_GE(let_in, kFlood * kLimit);
    ASSERT_TRUE(rl.count(key(kFlood - 1), kLimit, kWindow).has_value()) << "past its limit, the shared window spent";

    clock.t += 1;
    const std::string typo = key(kFlood + 1);
    EXPECT_EQ(rl.count(typo, kLimit, kWindow), std::nullopt) << "the wrong password";
    EXPECT_EQ(rl.count(typo, kLimit, kWindow), std::nullopt) << "the right one";
    for (std::uint64_t n = 2; n < kLimit; ++n) EXPECT_EQ(rl.count(typo, kLimit, kWindow), std::nullopt) << n;
    const auto past = rl.count(typo, kLimit, kWindow);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->cause, RefusalCause::no_room);
    EXPECT_LE(past->delay, kWindow + 1);
}

// A sign-in newcomer's count over the last window: this window's calls and
// the one before's in the part of it the last window still covers; two
// windows on it starts afresh. The part stays full meanwhile.
TEST(RateLimiter, ASignInNewcomersCountSlidesWithTheWindow) {
    FakeTime clock{0};
    RateLimiter rl(clock.fn(), MapBound{.entries = 16, .shards = 1});
    auto key = [](int a) { return address_limit_key("login", "192.0.2." + std::to_string(a)); };
    ASSERT_EQ(rl.part_bound(key(0)), 4u);
    auto fill = [&] {
        for (int a = 1; a <= 4; ++a) rl.count(key(a), 1000, 60);
    };
    fill();
    // Limit 4; the shared window (32) spent by one newcomer past its own.
    const std::string spender = key(9), newcomer = key(10);
    for (int n = 0; n < 4 + 32; ++n) ASSERT_EQ(rl.count(spender, 4, 60), std::nullopt) << n;
    ASSERT_TRUE(rl.count(spender, 4, 60).has_value());
    struct Step {
        double t;
        int let_in;  // of 5 tries
    } steps[] = {
        {1, 4},    // its own 4
        {59, 0},   // still this window's
        {60, 0},   // the window turns: all 4 of the one before count
        {90, 2},   // half of the one before still covered: 2, and 2 more
        {180, 4},  // two windows on: afresh
    };
    for (const auto& step : steps) {
        clock.t = step.t;
        fill();
        for (int n = 0; n < 40; ++n) rl.count(spender, 4, 60);  // keeps the shared window spent
        int in = 0;
        for (int n = 0; n < 5; ++n)
            if (!rl.count(newcomer, 4, 60)) ++in;
        EXPECT_EQ(in, step.let_in) << "at " << step.t;
    }
}

// The users of a signed-in route are as many as the accounts: however many
// use it, each user's window is kept while it lasts, so that none is refused
// below its limit for want of room and none let past it because its window
// was dropped. The attachments' clean-up: 10 per 3,600 s.
TEST(RateLimiter, EveryUsersWindowOfASignedInRouteIsKeptWhileItLasts) {
    constexpr std::uint64_t kLimit = 10, kWindow = 3600;
    constexpr int kUsers = 5000;
    auto key = [](int user) { return "attachclean:u:" + std::to_string(user); };
    FakeTime clock{100'000};
    RateLimiter rl(clock.fn());
    int refused_below = 0, let_past = 0;
    for (int u = 1; u <= kUsers; ++u) {
        clock.t += 0.01;
        for (std::uint64_t n = 0; n < kLimit; ++n)
            if (rate(rl, key(u), kLimit, kWindow)) ++refused_below;
    }
    for (int u = 1; u <= kUsers; ++u) {
        const auto past = rate(rl, key(u), kLimit, kWindow);
        if (!past) {
            ++let_past;
        } else {
            EXPECT_GT(*past, kWindow - 100) << u;
            EXPECT_LE(*past, kWindow + 1) << u;
        }
    }
    EXPECT_EQ(refused_below, 0) << "of " << kUsers * kLimit << " calls below the limit";
    EXPECT_EQ(let_past, 0) << "of " << kUsers << " users past their limit";

    // X uses 9 of its 10, then 1,500 others once each: of X's next 10 one
    // is accepted.
    RateLimiter second(clock.fn());
    for (int n = 0; n < 9; ++n) EXPECT_EQ(rate(second, key(1), kLimit, kWindow), std::nullopt) << n;
    for (int u = 2; u <= 1501; ++u) {
        clock.t += 0.01;
        EXPECT_EQ(rate(second, key(u), kLimit, kWindow), std::nullopt) << u;
    }
    int accepted = 0;
    for (int n = 0; n < 10; ++n)
        if (!rate(second, key(1), kLimit, kWindow)) ++accepted;
    EXPECT_EQ(accepted, 1);
    // An hour after its last stamp the window has ended and may go.
    clock.t += kWindow + 1;
    EXPECT_EQ(rate(second, key(1), kLimit, kWindow), std::nullopt);
}

// A table of failure counts whose part holds only locks refuses a new key
// as its limit would, until the first of them ends, in a line at once and
// then a minute later while counts wait; a new window that finds only
// windows in use is let in as a newcomer of its route. The entries that only count
// make room first.
TEST(LimiterTables, ANewKeyFindingOnlyRefusingEntriesIsRefusedUntilTheFirstEndsOrJudgedWithTheNewcomers) {
    test::LogCapture log("pagelark_backend::services::rate_limit");
    FakeTime clock{0};
    const MapBound four{.entries = 4, .shards = 1};
    LoginAttemptLimiter l(clock.fn(), four);
    // Keys of no route: a part of four of the windows.
    RateLimiter rl(clock.fn(), MapBound{.entries = 64, .shards = 1});
    ASSERT_EQ(rl.part_bound("counting"), 4u);
    record_login_failure(l, "counting", 5, 300);
    EXPECT_EQ(rate(rl, "counting", 2, 60), std::nullopt);
    for (int i = 0; i < 4; ++i) {
        clock.t = i;
        record_login_failure(l, "locked" + std::to_string(i), 1, 100);
        EXPECT_EQ(rate(rl, "full" + std::to_string(i), 1, 60), std::nullopt);
    }
    EXPECT_FALSE(l.entry("counting")) << "the entry that only counted made room";

    clock.t = 10;
    EXPECT_EQ(attempts(l, {"locked0", "new"}), 91u);
    EXPECT_EQ(attempts(l, {"new"}), 91u);
    EXPECT_EQ(refusal([&] { record_login_failure(l, "new", 5, 300); }, "尝试过于频繁"), 91u);
    EXPECT_EQ(rate(rl, "new", 5, 60), std::nullopt) << "let in by the newcomers' shared window";
    EXPECT_EQ(l.key_count(), 4u);
    EXPECT_EQ(rl.key_count(), 4u);

    clock.t = 60;  // the first window has room again; no lock has ended
    EXPECT_EQ(rate(rl, "new", 5, 60), std::nullopt);
    EXPECT_EQ(rate(rl, "full1", 1, 60), 2u);
    EXPECT_EQ(attempts(l, {"new"}), 41u);
    l.write_due_lines();  // 50 s after the first line
    clock.t = 70;
    l.write_due_lines();
    l.write_due_lines();  // nothing waits
    clock.t = 100;
    EXPECT_EQ(attempts(l, {"new"}), std::nullopt);
    record_login_failure(l, "new", 5, 300);
    EXPECT_FALSE(l.entry("locked0"));
    EXPECT_EQ(attempts(l, {"locked1"}), 2u);
    const std::string table = "warning|pagelark_backend::services::rate_limit|sign-in failure counts: ";
    const std::string windows = "warning|pagelark_backend::services::rate_limit|rate-limit windows of keys of no route: ";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  windows + "every entry of its part is in its window; 0 new keys let in by their own counts, 1 let "
                            "in and 0 refused by its newcomers' shared window (8 per 60 s) since the last such line",
                  table + "every entry refuses, 1 new keys refused since the last such line",
                  table + "every entry refuses, 2 new keys refused since the last such line"}));
}

// A failed sign-in of a fresh name on a table full of locks and counts
// costs what it costs on an empty table: nothing scans the locks.
TEST(LoginAttemptLimiter, AFailureCostsTheSameBesideATableFullOfLocks) {
    constexpr int kCalls = 20'000;
    FakeTime clock{10'000};
    auto failures = [&](LoginAttemptLimiter& l, const std::string& prefix) {
        const std::uint64_t before = l.visited();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            clock.t += 0.0001;
            record_login_failure(l, prefix + std::to_string(i), 10, 900);
        }
        return std::pair{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         l.visited() - before};
    };
    LoginAttemptLimiter empty(clock.fn());
    const auto alone = failures(empty, "login:n:alone");

    LoginAttemptLimiter l(clock.fn());
    for (std::size_t i = 0; i < kLoginAttemptKeys; ++i)
        record_login_failure(l, "login:n:filled" + std::to_string(i), i % 4 ? 1 : 10, i % 8 == 1 ? 1 : 900);
    clock.t += 2;  // an eighth of the locks has ended
    const auto full = failures(l, "login:n:fresh");
    EXPECT_EQ(l.key_count(), kLoginAttemptKeys);
    // Each besides: the entry that makes room, an ended lock or two let go.
    EXPECT_LE(full.second, alone.second + 3u * kCalls);
    EXPECT_LE(full.first, 3 * alone.first + 1.0) << "alone " << alone.first;
}

}  // namespace
}  // namespace pagelark::services
