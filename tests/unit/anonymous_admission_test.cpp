#include "http/anonymous_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/io_runtime.hpp"
#include "support/spawn.hpp"

namespace pagelark::http {
namespace {

using namespace std::chrono_literals;
using Clock = AnonymousAdmission::Clock;

AnonymousSettings settings(std::uint64_t rate, std::chrono::milliseconds max_wait = 2s) {
    AnonymousSettings s;
    s.rate = rate;
    s.window = 5s;
    s.max_wait = max_wait;
    return s;
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

AnonymousAdmission::Turn take(Runtime& rt, AnonymousAdmission& a) { return sync_wait(a.take(rt)); }

// The turns of requests that arrive together, in the order they were
// given, each with the time it was.
struct Crowd {
    std::mutex mu;
    std::vector<std::pair<std::string, AnonymousAdmission::Turn>> turns;
    std::vector<Clock::time_point> given;

    void arrive(Runtime& rt, AnonymousAdmission& a, std::string name, int n = 1) {
        for (int i = 0; i < n; ++i)
            test::spawn(rt, [](Runtime& rt, AnonymousAdmission& a, std::string name, Crowd& c) -> Task<void> {
                auto turn = co_await a.take(rt);
                std::lock_guard lock(c.mu);
                c.turns.emplace_back(std::move(name), turn);
                c.given.push_back(Clock::now());
            }(rt, a, name, *this));
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return turns.size();
    }
};

TEST(AnonymousAdmission, WithoutSignedInWorkEveryRequestGoesAtOnce) {
    IoRuntime rt(2, 1);
    AnonymousAdmission a(settings(10));
    for (int i = 0; i < 1'000; ++i) {
        const auto turn = take(rt, a);
        ASSERT_FALSE(turn.refused);
        ASSERT_FALSE(turn.waited) << i;
    }
    // A signed-in request long over is no competition.
    const auto t0 = Clock::time_point{} + 1000s;
    a.signed_in(t0).end(t0);
    EXPECT_TRUE(a.competing(t0 + 4s));
    EXPECT_FALSE(a.competing(t0 + 5s));
    const auto over = Clock::now() - 6s;
    a.signed_in(over).end(over);
    for (int i = 0; i < 1'000; ++i) ASSERT_FALSE(take(rt, a).waited) << i;
}

TEST(AnonymousAdmission, WhileSignedInWorkCompetesTheyGoAtTheRateAndPastTheLongestWaitAreRefused) {
    IoRuntime rt(2, 1);
    {
        // 40 a second: 11 at once (a quarter second's turns and the one
        // due), each turn held 275 ms, so 11 more 275 ms on.
        AnonymousAdmission a(settings(40));
        auto held = a.signed_in(Clock::now());
        Crowd crowd;
        const auto start = Clock::now();
        crowd.arrive(rt, a, "x", 30);
        ASSERT_TRUE(eventually([&] { return crowd.size() == 30; }));
        std::lock_guard lock(crowd.mu);
        EXPECT_EQ(std::count_if(crowd.turns.begin(), crowd.turns.end(), [](const auto& t) { return t.second.waited; }),
                  19);
        for (const auto& t : crowd.turns) EXPECT_FALSE(t.second.refused);
        EXPECT_GE(crowd.given[11] - start, 275ms);
        EXPECT_GE(crowd.given[22] - start, 550ms);
    }
    {
        // One a second: two turns at once, each held for two seconds, and
        // each wait of 100 ms past them refused.
        AnonymousAdmission a(settings(1, 100ms));
        auto held = a.signed_in(Clock::now());
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(take(rt, a).waited);
        std::vector<AnonymousAdmission::Turn> refused;
        for (int i = 0; i < 3; ++i) refused.push_back(take(rt, a));
        for (const auto& turn : refused) {
            EXPECT_TRUE(turn.refused);
            EXPECT_TRUE(turn.waited);
        }
        // One line for the first refusal, the others held back for a minute
        // and written by one timer.
        EXPECT_EQ(refused[0].line, 1u);
        EXPECT_FALSE(refused[0].line_after);
        EXPECT_EQ(refused[1].line, 0u);
        EXPECT_TRUE(refused[1].line_after);
        EXPECT_EQ(refused[2].line, 0u);
        EXPECT_FALSE(refused[2].line_after);
        const auto line = a.held_line();
        EXPECT_EQ(line(Clock::now()), 2u);
        EXPECT_EQ(line(Clock::now()), 0u);
        EXPECT_EQ(a.waiting(), 0u) << "a refusal leaves the queue";
    }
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
    IoRuntime rt(2, 1);
    AnonymousAdmission a(settings(100));
    // Many go while none competes, then competition: 26 go at once (a
    // quarter second's turns and the one due), not all that went, and the
    // next waits.
    for (int i = 0; i < 1'000; ++i) ASSERT_FALSE(take(rt, a).waited);
    auto held = a.signed_in(Clock::now());
    for (int i = 0; i < 26; ++i) ASSERT_FALSE(take(rt, a).waited) << i;
    const auto next = take(rt, a);
    EXPECT_TRUE(next.waited);
    EXPECT_FALSE(next.refused);
}

// Callers without a sign-in are one owner of the turns: first come, first
// served, a later crowd never passing one that waits.
TEST(AnonymousAdmission, TurnsGoInTheOrderTheirRequestsCame) {
    IoRuntime rt(2, 1);
    AnonymousAdmission a(settings(8, 5s));  // 3 at once, each held 375 ms
    auto held = a.signed_in(Clock::now());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(take(rt, a).waited);
    Crowd crowd;
    crowd.arrive(rt, a, "first");
    ASSERT_TRUE(eventually([&] { return a.waiting() == 1; }));
    crowd.arrive(rt, a, "later", 5);
    ASSERT_TRUE(eventually([&] { return crowd.size() == 6; }));
    std::lock_guard lock(crowd.mu);
    for (const auto& t : crowd.turns) EXPECT_FALSE(t.second.refused);
    // Three come free together: the first is among them, whichever thread
    // says so first.
    const auto at = std::find_if(crowd.turns.begin(), crowd.turns.end(),
                                 [](const auto& t) { return t.first == "first"; });
    EXPECT_LT(at - crowd.turns.begin(), 3);
}

TEST(AnonymousAdmission, ARateOfZeroNeverHolds) {
    IoRuntime rt(2, 1);
    AnonymousAdmission a(settings(0));
    auto held = a.signed_in(Clock::now());
    for (int i = 0; i < 10'000; ++i) {
        const auto turn = take(rt, a);
        ASSERT_FALSE(turn.refused);
        ASSERT_FALSE(turn.waited);
    }
}

}  // namespace
}  // namespace pagelark::http
