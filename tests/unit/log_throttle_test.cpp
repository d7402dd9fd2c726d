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

}  // namespace
}  // namespace pagelark
