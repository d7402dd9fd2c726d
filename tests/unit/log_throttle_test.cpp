#include "core/log_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pagelark {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalPerKeyCountingTheHeldBack) {
    LogThrottle throttle(60s);
    const auto t0 = LogThrottle::Clock::time_point{} + 1000s;
    EXPECT_EQ(throttle.admit("note 1", t0), 1u);
    EXPECT_EQ(throttle.admit("note 1", t0 + 1s), 0u);
    EXPECT_EQ(throttle.admit("note 1", t0 + 59s), 0u);
    EXPECT_EQ(throttle.admit("note 2", t0 + 2s), 1u) << "another key has its own interval";
    EXPECT_EQ(throttle.admit("note 1", t0 + 60s), 3u) << "itself and the two held back";
    EXPECT_EQ(throttle.admit("note 1", t0 + 61s), 0u);
    EXPECT_EQ(throttle.admit("note 1", t0 + 200s), 2u);
}

TEST(LogThrottle, AFloodOfKeysStaysWithinTheBound) {
    LogThrottle throttle(60s, 8);
    const auto t0 = LogThrottle::Clock::time_point{} + 1000s;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.admit("address " + std::to_string(i), t0), 1u);
    EXPECT_LE(throttle.size(), 8u);
    // Once the interval is over the stale keys go first.
    EXPECT_EQ(throttle.admit("fresh", t0 + 61s), 1u);
    EXPECT_EQ(throttle.size(), 1u);
}

// Held sign-ins naming a new address each: a line a minute per address
// alone would be a line each.
TEST(LogThrottle, ACauseIsCappedOverAllItsKeys) {
    LogThrottle throttle(60s);
    const auto t0 = LogThrottle::Clock::time_point{} + 1000s;
    std::uint64_t written = 0, stood_for = 0;
    for (int i = 0; i < 2000; ++i) {
        auto lines = throttle.admit("408 held", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                    t0 + std::chrono::milliseconds(i * 20));
        written += lines.lines > 0;
        stood_for += lines.lines + lines.capped;
    }
    EXPECT_EQ(written, LogThrottle::kCauseLines);
    // Another cause has a cap of its own.
    EXPECT_EQ(throttle.admit("408 rate", "10.0.0.1", t0 + 50s).lines, 1u);

    // The next interval's first line of the cause says what its cap held back.
    auto next = throttle.admit("408 held", "10.9.9.9", t0 + 60s);
    EXPECT_EQ(next.lines, 1u);
    EXPECT_EQ(next.capped, 2000u - LogThrottle::kCauseLines);
    EXPECT_EQ(stood_for + next.lines + next.capped, 2001u) << "every line is counted once";
    // A key that was written in the last interval is still in its own.
    EXPECT_EQ(throttle.admit("408 held", "10.0.0.9", t0 + 60s).lines, 0u);
    EXPECT_EQ(throttle.admit("408 held", "10.0.0.9", t0 + 121s).lines, 2u);
    EXPECT_EQ(throttle.admit("408 rate", "10.0.0.1", t0 + 121s).lines, 1u);
}

// A flood of fresh keys, long ones too: the keys held stay at the bound and
// each line costs what it costs with none held.
TEST(LogThrottle, AFloodOfFreshKeysKeepsTheBoundAndTheCost) {
    LogThrottle throttle(60s, 64, 1'000'000);
    const auto t0 = LogThrottle::Clock::time_point{} + 1000s;
    for (int i = 0; i < 20'000; ++i) {
        const std::uint64_t before = throttle.visited();
        const std::string address = (i % 2 ? std::string(4000, 'a') : std::string()) + std::to_string(i);
        EXPECT_EQ(throttle.admit("refused address", address, t0 + std::chrono::milliseconds(i)).lines, 1u) << i;
        EXPECT_EQ(throttle.admit("note " + std::to_string(i), t0 + std::chrono::milliseconds(i)), 1u) << i;
        // The entry that makes room and the one looked at, for each.
        EXPECT_LE(throttle.visited() - before, 5u) << i;
        EXPECT_LE(throttle.size(), 64u);
    }
    EXPECT_EQ(throttle.size(), 64u);
}

}  // namespace
}  // namespace pagelark
