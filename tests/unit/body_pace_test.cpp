/*
 * Pins the arithmetic of BodyPace: restart() turns a window, a minimum rate and a turnover into a
 * byte quota, record() spends that quota and the time left, and on_pace() turns the balance into a
 * point in time. Elapsed time is passed in as plain durations, so nothing here sleeps.
 */
#include "http/body_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace pagelark::http::wire {
namespace {

using std::chrono::milliseconds;

TEST(BodyPace, AWindowAsksItsQuotaOrWhatTheBodyHoldsOverItsTurnover) {
    struct Case {
        const char* name;
        milliseconds window;
        std::uint64_t min_rate;
        milliseconds turnover;
        std::uint64_t held;
        std::uint64_t need;
        bool by_hold;
    } cases[] = {
        {"the rate over the window", milliseconds(2000), 1000, milliseconds(0), 0, 2000, false},
        {"at least a byte", milliseconds(1000), 0, milliseconds(0), 0, 1, false},
        {"a body holding more than 1 MiB turns it over", milliseconds(1000), 1000, milliseconds(10000), 2u << 20,
         (2u << 20) / 10, true},
        {"1 MiB held is not more", milliseconds(1000), 1000, milliseconds(10000), 1u << 20, 1000, false},
        {"no turnover without its setting", milliseconds(1000), 1000, milliseconds(0), 8u << 20, 1000, false},
        {"the turnover only when it asks more", milliseconds(1000), 1'000'000, milliseconds(10000), 2u << 20,
         1'000'000, false},
    };
    for (const auto& c : cases) {
        BodyPace p(c.window, c.min_rate, c.turnover);
        // held changes after construction, so restart() must run before need and by_hold reflect
        // it: 2097152 bytes over 10 s ask 209715 of a 1 s window.
        p.held = c.held;
        p.restart();
        EXPECT_EQ(p.need, c.need) << c.name;
        EXPECT_EQ(p.by_hold, c.by_hold) << c.name;
        EXPECT_EQ(p.rate(), c.need * 1000 / static_cast<std::uint64_t>(c.window.count())) << c.name;
        EXPECT_EQ(p.left, c.window) << c.name;
    }
}

TEST(BodyPace, AWindowThatGetsItsQuotaStartsAgainAndOneThatDoesNotRunsOut) {
    BodyPace p(milliseconds(1000), 1000);
    p.record(400, milliseconds(300));
    EXPECT_EQ(p.need, 600u);
    EXPECT_EQ(p.left, milliseconds(700));
    // These 600 bytes cover the 600 still needed, so a full window starts although 200 ms were
    // left.
    p.record(600, milliseconds(500));
    EXPECT_EQ(p.need, 1000u);
    EXPECT_EQ(p.left, milliseconds(1000));

    p.record(100, milliseconds(1000));
    EXPECT_LE(p.left, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(p.rate(), 1000u);
}

// How far behind a body is: where the bytes of its window would have put it.
TEST(BodyPace, OnPaceCountsBackFromNowByWhatTheWindowStillLacks) {
    const auto now = std::chrono::steady_clock::now();
    BodyPace p(milliseconds(1000), 1000);
    EXPECT_EQ(p.on_pace(now), now);
    p.record(500, milliseconds(400));
    EXPECT_EQ(p.on_pace(now), now + milliseconds(100));
    // The window now has 200 ms left but lacks 500 bytes, worth 500 ms at this rate: 200 - 500
    // puts the body 300 ms behind.
    p.record(0, milliseconds(400));
    EXPECT_EQ(p.on_pace(now), now - milliseconds(300));
}

}  // namespace
}  // namespace pagelark::http::wire
