#include "http/anonymous_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pagelark::http {
namespace {

using namespace std::chrono_literals;
using Clock = AnonymousAdmission::Clock;

AnonymousSettings settings(std::uint64_t rate) {
    AnonymousSettings s;
    s.rate = rate;
    s.window = 5s;
    s.max_wait = 2s;
    return s;
}

// The admissions of `n` requests without a sign-in arriving at `at`.
std::vector<AnonymousAdmission::Turn> arrive(AnonymousAdmission& a, Clock::time_point at, int n) {
    std::vector<AnonymousAdmission::Turn> turns;
    for (int i = 0; i < n; ++i) turns.push_back(a.admit(at));
    return turns;
}

TEST(AnonymousAdmission, WithoutSignedInWorkEveryRequestGoesAtOnce) {
    AnonymousAdmission a(settings(10));
    const auto t0 = Clock::time_point{} + 1000s;
    for (const auto& turn : arrive(a, t0, 10'000)) {
        EXPECT_FALSE(turn.refused);
        EXPECT_EQ(turn.wait, Clock::duration::zero());
    }
    // A signed-in request long over is no competition.
    a.signed_in(t0).end(t0);
    EXPECT_TRUE(a.competing(t0 + 4s));
    EXPECT_FALSE(a.competing(t0 + 5s));
    for (const auto& turn : arrive(a, t0 + 6s, 1'000)) EXPECT_EQ(turn.wait, Clock::duration::zero());
}

TEST(AnonymousAdmission, WhileSignedInWorkCompetesTheyGoAtTheRateAndPastTheLongestWaitAreRefused) {
    // 10 a second: a burst of 2 (a quarter second's turns), then one each 100 ms.
    AnonymousAdmission a(settings(10));
    const auto t0 = Clock::time_point{} + 1000s;
    auto held = a.signed_in(t0);
    const auto turns = arrive(a, t0, 30);
    int at_once = 0;
    int refused = 0;
    Clock::duration last{};
    for (const auto& turn : turns) {
        if (turn.refused) {
            ++refused;
            EXPECT_EQ(turn.wait, 2s);
            continue;
        }
        if (turn.wait == Clock::duration::zero()) ++at_once;
        EXPECT_GE(turn.wait, last);
        last = turn.wait;
    }
    EXPECT_EQ(at_once, 3);
    // One line for the first refusal, the others held back for a minute.
    std::vector<std::uint64_t> lines;
    for (const auto& turn : turns)
        if (turn.refused) lines.push_back(turn.line);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.front(), 1u);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], 0u);
    // Turns up to 2 s ahead: 2 at once from the burst, the one at t0, then 20 more.
    EXPECT_EQ(turns.size() - refused, 23u);
    EXPECT_EQ(last, 2s);
    // A refusal takes no turn: the next free one is still 2.1 s on from t0.
    EXPECT_TRUE(a.admit(t0 + 50ms).refused);
    const auto later = a.admit(t0 + 200ms);
    EXPECT_FALSE(later.refused);
    EXPECT_EQ(later.wait, 1900ms);
    // A minute on, a line for the 7 held back and itself.
    auto again = a.signed_in(t0 + 61s);
    std::uint64_t line = 0;
    for (const auto& turn : arrive(a, t0 + 61s, 40)) line += turn.line;
    EXPECT_EQ(line, 8u);
}

TEST(AnonymousAdmission, CompetitionLastsWhileAnySignedInRequestIsServedAndAWindowAfter) {
    AnonymousAdmission a(settings(10));
    const auto t0 = Clock::time_point{} + 1000s;
    auto first = a.signed_in(t0);
    auto second = a.signed_in(t0 + 1s);
    first.end(t0 + 2s);
    // The second is still served, however long it takes.
    EXPECT_TRUE(a.competing(t0 + 60s));
    second.end(t0 + 60s);
    EXPECT_TRUE(a.competing(t0 + 64s));
    EXPECT_FALSE(a.competing(t0 + 65s));
    // The end of a moved-from hold counts once.
    auto third = a.signed_in(t0 + 70s);
    auto moved = std::move(third);
    third.end(t0 + 70s);
    EXPECT_TRUE(a.competing(t0 + 80s));
    moved.end(t0 + 80s);
    EXPECT_FALSE(a.competing(t0 + 85s));
}

TEST(AnonymousAdmission, TurnsUnusedWhileNoneCompetedAreNotSavedPastABurst) {
    AnonymousAdmission a(settings(100));
    const auto t0 = Clock::time_point{} + 1000s;
    // An hour idle, then competition: 25 go at once (a quarter second's
    // turns) and the one at its own time, not an hour's worth.
    auto held = a.signed_in(t0 + 3600s);
    const auto turns = arrive(a, t0 + 3600s, 100);
    int at_once = 0;
    for (const auto& turn : turns)
        if (!turn.refused && turn.wait == Clock::duration::zero()) ++at_once;
    EXPECT_EQ(at_once, 26);
}

TEST(AnonymousAdmission, ARateOfZeroNeverHolds) {
    AnonymousAdmission a(settings(0));
    const auto t0 = Clock::time_point{} + 1000s;
    auto held = a.signed_in(t0);
    for (const auto& turn : arrive(a, t0, 10'000)) {
        EXPECT_FALSE(turn.refused);
        EXPECT_EQ(turn.wait, Clock::duration::zero());
    }
}

}  // namespace
}  // namespace pagelark::http
