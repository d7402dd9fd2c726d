// The shares of the memory that request bodies hold: per user, and for
// callers without a sign-in a budget of their own and a share per address;
// and the spool files', per user and in all, down to a floor of free space.
#include "http/body_budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event.hpp"

#include "http/io_runtime.hpp"
#include "support/spawn.hpp"
#include "support/timing.hpp"

namespace pagelark::http {
namespace {

using namespace std::chrono_literals;
using Bound = BodyBudget::Bound;

bool eventually_ended(const std::atomic<int>& ended, int n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ended.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return ended.load() >= n;
}

class BodyBudgetTest : public ::testing::Test {
protected:
    // 1000 bytes in all; 300 per user; 400 without a sign-in, 150 per address.
    BodyBudget budget{{.total = 1000, .per_user = 300, .anonymous = 400, .per_address = 150}};
    IoRuntime io{2, 1};

    BodyBudget::Refusal raise(BodyBudget::Hold& h, std::uint64_t bytes, std::chrono::milliseconds wait = 20ms) {
        return sync_wait(budget.raise(h, io, wait, bytes));
    }
};

TEST_F(BodyBudgetTest, EachOwnerWaitsOnlyOnItsOwnShare) {
    auto alice = budget.for_user(1);
    auto alice_too = budget.for_user(1);
    auto bob = budget.for_user(2);
    EXPECT_FALSE(raise(alice, 250));
    // Her second body finds her share full after its wait; his gets in.
    auto refused = raise(alice_too, 100);
    EXPECT_EQ(refused.bound, Bound::share);
    EXPECT_EQ(refused.bound_bytes, 300u);
    EXPECT_FALSE(refused.never_fits);
    EXPECT_EQ(alice_too.in_memory(), 0u);
    EXPECT_FALSE(raise(bob, 300));
    // What a body gives back is its owner's again.
    alice.keep(100);
    EXPECT_FALSE(raise(alice_too, 200));
    EXPECT_EQ(budget.in_use(), 600u);
    EXPECT_EQ(alice.owner(), "user 1");

    // Addresses have shares of their own, whatever the users hold.
    auto visitor = budget.for_address("203.0.113.9");
    auto visitor_too = budget.for_address("203.0.113.9");
    auto neighbour = budget.for_address("203.0.113.10");
    EXPECT_FALSE(raise(visitor, 150));
    EXPECT_EQ(raise(visitor_too, 1).bound, Bound::share);
    EXPECT_FALSE(raise(neighbour, 150));
    EXPECT_EQ(visitor.owner(), "address 203.0.113.9");

    // A refused raise keeps what the body had; dropping the holds ends their owners.
    EXPECT_EQ(raise(alice, 300).bound, Bound::share);
    EXPECT_EQ(alice.in_memory(), 100u);
    EXPECT_EQ(budget.owners(), 4u);
    {
        auto gone = std::move(alice);
    }
    alice_too.release();
    EXPECT_EQ(budget.in_use(), 600u);
}

// A full total serves the waiting owner that holds least: a newcomer's body
// before the next of a user whose bodies already wait; a stop ends a wait.
TEST_F(BodyBudgetTest, AFullTotalServesTheOwnerThatHoldsLeast) {
    std::vector<BodyBudget::Hold> holds;
    for (int user = 1; user <= 4; ++user) {
        holds.push_back(budget.for_user(user));
        ASSERT_FALSE(raise(holds.back(), 250));
    }
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> ended{0};
    std::vector<BodyBudget::Hold> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(budget.for_user(1));  // user 1 holds 250 already
    waiting.push_back(budget.for_user(9));
    auto body = [&](BodyBudget::Hold& h, int who) -> Task<void> {
        auto r = co_await budget.raise(h, io, 5s, 50);
        std::lock_guard lock(m);
        if (!r) order.push_back(who);
        ++ended;
    };
    for (int i = 0; i < 3; ++i) {
        test::spawn(io, body(waiting[static_cast<std::size_t>(i)], 1));
        std::this_thread::sleep_for(10ms);
    }
    test::spawn(io, body(waiting[3], 9));
    std::this_thread::sleep_for(20ms);
    holds[3].keep(200);  // 50 bytes free: the newcomer's
    ASSERT_TRUE(eventually_ended(ended, 1));
    holds[3].keep(100);  // then user 1's, as far as its share goes
    ASSERT_TRUE(eventually_ended(ended, 2));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<int>{9, 1}));
    }
    // A wait on a full share ends when its client goes.
    Event gone;
    auto stopped = budget.for_user(2);
    BodyBudget::Refusal refusal;
    std::atomic<bool> done{false};
    auto wait_stopped = [&]() -> Task<void> {
        refusal = co_await budget.raise(stopped, io, 10s, 100, &gone);
        done = true;
    };
    test::spawn(io, wait_stopped());
    std::this_thread::sleep_for(20ms);
    gone.set();
    const auto began = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - began < 5s) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(refusal.bound, Bound::stopped);
    EXPECT_EQ(stopped.in_memory(), 0u);
    { auto gone_hold = std::move(stopped); }
    holds.clear();  // user 1's other two get in
    ASSERT_TRUE(eventually_ended(ended, 4));
    waiting.clear();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.owners(), 0u);
}

// Small bodies that keep coming, each within total / (owners + 1), never
// keep a large one out for ever: once it has waited 2 s it goes first and
// holds back the first asks after it until the room is its.
TEST_F(BodyBudgetTest, ALargeBodyGetsInBesideSmallOnesThatKeepComing) {
    auto big = budget.for_user(100);
    const auto alone = test::time_of([&] { ASSERT_FALSE(raise(big, 800, 10s)); });
    big.keep(0);

    // Eight users, 100 bytes each, held 50 ms and asked for again at once:
    // room for 800 only comes when six of them are between two bodies.
    std::atomic<bool> stop{false};
    std::vector<std::thread> crowd;
    for (int user = 1; user <= 8; ++user) {
        crowd.emplace_back([&, user] {
            auto h = budget.for_user(user);
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!stop && std::chrono::steady_clock::now() < until) {
                if (!raise(h, 100, 5s)) std::this_thread::sleep_for(50ms);
                h.keep(0);
            }
        });
    }
    std::this_thread::sleep_for(200ms);
    BodyBudget::Refusal refused;
    const auto took = test::time_of([&] { refused = raise(big, 800, 10s); });
    stop = true;
    for (auto& t : crowd) t.join();
    EXPECT_FALSE(refused) << "refused after " << test::seconds_text(took);
    EXPECT_TRUE(test::at_most_thrice_alone(took, alone, 2s));
    big.keep(0);
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(BodyBudgetTest, CallersWithoutSignInKeepToTheirBudget) {
    std::vector<BodyBudget::Hold> crowd;
    for (int i = 1; i <= 3; ++i) {
        crowd.push_back(budget.for_address("10.0.0." + std::to_string(i)));
        EXPECT_FALSE(raise(crowd.back(), 130));
    }
    // A fourth address finds the 400 bytes of callers without a sign-in taken ...
    auto late = budget.for_address("10.0.0.4");
    auto refused = raise(late, 100);
    EXPECT_EQ(refused.bound, Bound::anonymous);
    EXPECT_EQ(refused.bound_bytes, 400u);
    // ... while signed-in users still have the rest of the total.
    auto user = budget.for_user(7);
    EXPECT_FALSE(raise(user, 300));
    EXPECT_EQ(budget.in_use(), 690u);

    // One IPv6 client has its /64: its addresses share one share.
    crowd.clear();
    auto one = budget.for_address("2001:db8:1:2::1");
    auto other = budget.for_address("2001:db8:1:2:ffff::2");
    EXPECT_EQ(one.owner(), "address 2001:db8:1:2::/64");
    EXPECT_FALSE(raise(one, 100));
    EXPECT_EQ(raise(other, 100).bound, Bound::share);
}

TEST_F(BodyBudgetTest, BodiesLargerThanAShareOrABudget) {
    // Larger than the user's share: it takes all of it and the rest from the
    // total, so it runs alone for that user.
    auto big = budget.for_user(1);
    auto small = budget.for_user(1);
    EXPECT_FALSE(raise(big, 600));
    EXPECT_EQ(raise(small, 1).bound, Bound::share);
    big.keep(200);
    EXPECT_FALSE(raise(small, 100));
    EXPECT_EQ(budget.in_use(), 300u);

    // Larger than any room there can be: refused at once, without a wait.
    struct Case {
        bool anonymous;
        std::uint64_t bytes;
        Bound bound;
        std::uint64_t bound_bytes;
    } cases[] = {
        {false, 1001, Bound::total, 1000},
        {true, 401, Bound::anonymous, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Bounded by a raise that fits at once, far below the 30 s a wait would take.
        const auto alone = test::time_of([&] {
            auto fits = c.anonymous ? budget.for_address("10.1.1.2") : budget.for_user(10);
            EXPECT_FALSE(raise(fits, 1, 30s));
        });
        auto h = c.anonymous ? budget.for_address("10.1.1.1") : budget.for_user(9);
        BodyBudget::Refusal refused;
        const auto took = test::time_of([&] { refused = raise(h, c.bytes, 30s); });
        EXPECT_TRUE(test::at_most_thrice_alone(took, alone)) << "refused without a wait";
        EXPECT_EQ(refused.bound, c.bound);
        EXPECT_EQ(refused.bound_bytes, c.bound_bytes);
        EXPECT_TRUE(refused.never_fits);
    }
}

TEST_F(BodyBudgetTest, AWaiterGetsInWhenItsShareHasRoom) {
    auto holder = budget.for_user(1);
    auto waiter = budget.for_user(1);
    EXPECT_FALSE(raise(holder, 300));
    std::thread give_back([&] {
        std::this_thread::sleep_for(100ms);
        holder.keep(50);
    });
    EXPECT_FALSE(raise(waiter, 250, 5s));
    give_back.join();
    EXPECT_EQ(budget.in_use(), 300u);
}

// While a body waits for room in the total, bodies still arriving in memory
// are asked to move to spool files: the largest of the user that holds most
// first, and no more than the wait needs; never one of a caller without a
// sign-in. A body that moved gives its memory, and its part of its user's
// share, back; read back, it takes memory again, asking others in turn.
TEST_F(BodyBudgetTest, AWaitAsksTheBodiesOfTheUserThatHoldsMostToMove) {
    struct Body {
        std::int64_t user;  // 0: an address
        std::uint64_t bytes;
    };
    const Body bodies[] = {{1, 150}, {1, 100}, {2, 200}, {3, 240}, {0, 150}, {0, 110}};
    std::array<std::atomic<int>, 6> asked{};
    std::vector<BodyBudget::Hold> holds;
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        const auto& b = bodies[i];
        holds.push_back(b.user ? budget.for_user(b.user) : budget.for_address("10.0.0." + std::to_string(i)));
        ASSERT_FALSE(raise(holds.back(), b.bytes));
        holds.back().offer_move([&asked, i](Bound bound) {
            EXPECT_EQ(bound, Bound::total);
            ++asked[i];
        });
    }
    ASSERT_EQ(budget.in_use(), 950u);
    auto asks = [&] {
        std::vector<int> out;
        for (const auto& a : asked) out.push_back(a.load());
        return out;
    };
    auto eventually = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return done();
    };

    std::atomic<int> ended{0};
    BodyBudget::Refusal got;
    auto wait_for = [&](BodyBudget::Hold& h, std::uint64_t bytes) -> Task<void> {
        got = co_await budget.raise(h, io, 5s, bytes);
        ++ended;
    };
    // 170 more are wanted, 50 are free: user 1 holds most (the addresses'
    // 260 are not asked), and its larger body is enough.
    auto newcomer = budget.for_user(9);
    test::spawn(io, wait_for(newcomer, 170));
    ASSERT_TRUE(eventually([&] { return asked[0] == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(asks(), (std::vector<int>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ended, 0);
    ASSERT_FALSE(sync_wait(budget.raise_spooled(holds[0], io, 20ms, 150)));
    holds[0].moved_to_spool();
    ASSERT_TRUE(eventually_ended(ended, 1));
    EXPECT_FALSE(got);
    EXPECT_EQ(holds[0].in_memory(), 0u);
    EXPECT_EQ(holds[0].spooled(), 150u);
    EXPECT_EQ(budget.in_use(), 970u);

    // Read back it needs 200 of memory, with 30 free: user 3 now holds most.
    test::spawn(io, wait_for(holds[0], 200));
    ASSERT_TRUE(eventually([&] { return asked[3] == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(asks(), (std::vector<int>{1, 0, 0, 1, 0, 0}));
    holds[3].moved_to_spool();
    ASSERT_TRUE(eventually_ended(ended, 2));
    EXPECT_FALSE(got);
    EXPECT_EQ(holds[0].in_memory(), 200u);
    EXPECT_EQ(budget.in_use(), 930u);
    // Its file goes once it has been read back.
    holds[0].drop_spool();
    EXPECT_EQ(budget.spool_in_use(), 0u);
}

// A body of a user that waits for that user's share (one read back) has
// the user's other bodies still arriving in memory move out of its way,
// the largest first and no more than it needs; another user's stay.
TEST_F(BodyBudgetTest, AReadBackAsksItsUsersOtherBodiesToMove) {
    std::array<std::atomic<int>, 3> asked{};
    std::vector<BodyBudget::Hold> holds;
    const std::pair<std::int64_t, std::uint64_t> bodies[] = {{1, 120}, {1, 80}, {2, 290}};
    for (std::size_t i = 0; i < 3; ++i) {
        holds.push_back(budget.for_user(bodies[i].first));
        ASSERT_FALSE(raise(holds.back(), bodies[i].second));
        holds.back().offer_move([&asked, i](Bound bound) {
            EXPECT_EQ(bound, Bound::share);
            ++asked[i];
        });
    }
    // 150 of user 1's share wanted, 100 free: its larger body is enough.
    auto read_back = budget.for_user(1);
    std::atomic<int> ended{0};
    BodyBudget::Refusal got;
    auto wait = [&]() -> Task<void> {
        got = co_await budget.raise(read_back, io, 5s, 150);
        ++ended;
    };
    test::spawn(io, wait());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (asked[0] == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(asked[0], 1);
    EXPECT_EQ(asked[1], 0);
    EXPECT_EQ(asked[2], 0);
    EXPECT_EQ(ended, 0);
    holds[0].moved_to_spool();
    ASSERT_TRUE(eventually_ended(ended, 1));
    EXPECT_FALSE(got);
    EXPECT_EQ(read_back.in_memory(), 150u);
}

// An asked body that stays in memory (it has arrived meanwhile) passes the
// ask on to the next.
TEST_F(BodyBudgetTest, AnAskedBodyThatStaysPassesTheAskOn) {
    std::array<std::atomic<int>, 3> asked{};
    std::vector<BodyBudget::Hold> holds;
    const std::uint64_t sizes[] = {300, 290, 280};
    for (std::size_t i = 0; i < 3; ++i) {
        holds.push_back(budget.for_user(static_cast<std::int64_t>(i) + 1));
        ASSERT_FALSE(raise(holds.back(), sizes[i]));
        holds.back().offer_move([&asked, i](Bound) { ++asked[i]; });
    }
    std::atomic<int> ended{0};
    auto newcomer = budget.for_user(9);
    auto wait = [&]() -> Task<void> {
        EXPECT_FALSE(co_await budget.raise(newcomer, io, 5s, 200));
        ++ended;
    };
    test::spawn(io, wait());
    auto asked_of = [&](std::size_t i) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (asked[i] == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return asked[i].load();
    };
    ASSERT_EQ(asked_of(0), 1);
    EXPECT_EQ(asked[1], 0);
    holds[0].withdraw_move();
    ASSERT_EQ(asked_of(1), 1);
    EXPECT_EQ(asked[2], 0);
    holds[1].moved_to_spool();
    ASSERT_TRUE(eventually_ended(ended, 1));
    EXPECT_EQ(asked[0], 1);
    EXPECT_EQ(asked[2], 0);
}

// Spool files have a budget of their own: a total, and a share of it per
// user (callers without a sign-in together as one), served to the owner that
// holds least as memory is. In a file a body holds no memory, so two bodies
// of one user each larger than its share are read back in turn: the second
// once the first has let go of its memory.
class BodyBudgetSpool : public ::testing::Test {
protected:
    BodyBudget budget{{.total = 1000,
                       .per_user = 300,
                       .anonymous = 400,
                       .per_address = 150,
                       .spool_total = 1000,
                       .spool_per_user = 600,
                       .spool_free_floor = 1u << 20,
                       .pace_span = 400ms}};
    // Spooled raises that wait for room: `order` has each one let in, by its
    // `who`, and `ended` counts every one that is over.
    std::atomic<int> ended{0};
    std::vector<int> order;
    std::mutex m;
    IoRuntime io{2, 1};

    BodyBudget::Refusal spool(BodyBudget::Hold& h, std::uint64_t bytes, std::chrono::milliseconds wait = 20ms) {
        return sync_wait(budget.raise_spooled(h, io, wait, bytes));
    }
    Task<void> wait(BodyBudget::Hold& h, std::uint64_t bytes, int who) {
        auto r = co_await budget.raise_spooled(h, io, 5s, bytes);
        std::lock_guard lock(m);
        if (!r) order.push_back(who);
        ++ended;
    }
};

TEST_F(BodyBudgetSpool, TwoBodiesOfOneUserLargerThanItsShareAreReadBackInTurn) {
    auto first = budget.for_user(1);
    auto second = budget.for_user(1);
    ASSERT_FALSE(spool(first, 500));
    ASSERT_FALSE(spool(second, 100));
    EXPECT_EQ(budget.in_use(), 0u);
    // The user's share holds the rest of the second's file, not more.
    EXPECT_EQ(spool(second, 101, 20ms).bound, Bound::spool_share);
    EXPECT_EQ(second.spooled(), 100u);
    EXPECT_FALSE(spool(second, 100));

    // The first, read back, takes the whole share (and the rest from the
    // total); the second waits for it.
    EXPECT_FALSE(sync_wait(budget.raise(first, io, 20ms, 500)));
    std::atomic<bool> done{false};
    BodyBudget::Refusal got;
    auto read_back = [&]() -> Task<void> {
        got = co_await budget.raise(second, io, 5s, 400);
        done = true;
    };
    test::spawn(io, read_back());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    first.release();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
    EXPECT_FALSE(got);
    EXPECT_EQ(budget.in_use(), 400u);
    EXPECT_EQ(budget.spool_in_use(), 100u);
}

TEST_F(BodyBudgetSpool, TheTotalGoesToTheOwnerThatHoldsLeast) {
    auto hog = budget.for_user(1);
    auto hog_too = budget.for_user(1);
    auto other = budget.for_user(2);
    ASSERT_FALSE(spool(hog, 500));
    ASSERT_FALSE(spool(hog_too, 100));
    ASSERT_FALSE(spool(other, 300));
    // 100 left, and two bodies wait for 150 each: the room that comes free
    // goes to the newcomer first, though the user that holds more came first.
    auto newcomer = budget.for_address("203.0.113.9");
    auto other_too = budget.for_user(2);
    test::spawn(io, wait(other_too, 150, 2));
    std::this_thread::sleep_for(20ms);
    test::spawn(io, wait(newcomer, 150, 9));
    std::this_thread::sleep_for(20ms);
    hog_too.release();  // 200 free: room for one
    ASSERT_TRUE(eventually_ended(ended, 1));
    hog.release();
    ASSERT_TRUE(eventually_ended(ended, 2));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<int>{9, 2}));
    }
    // A body that finds the total full after its wait is refused by it.
    auto late = budget.for_user(1);
    const auto refused = spool(late, 500);
    EXPECT_EQ(refused.bound, Bound::spool_total);
    EXPECT_EQ(refused.bound_bytes, 1000u);
    EXPECT_FALSE(refused.never_fits);
}

// The floor of free space cuts the spool total down to what the files hold
// on the disk and the free bytes above the floor: a body larger than that
// room is refused at once, one that finds it taken waits in its place and
// gets in when free space comes back.
TEST(BodyBudgetDisk, TheFloorOfFreeSpaceCutsTheTotalDown) {
    IoRuntime io{2, 1};
    constexpr std::uint64_t kFloor = 1u << 20;
    BodyBudget budget({.spool_total = 1u << 20, .spool_per_user = 1u << 20, .spool_free_floor = kFloor});
    auto spool = [&](BodyBudget::Hold& h, std::uint64_t bytes, std::chrono::milliseconds wait = 20ms) {
        return sync_wait(budget.raise_spooled(h, io, wait, bytes));
    };
    // What an ask of any size comes to: the room there is.
    auto room = [&] { return budget.within_room(std::numeric_limits<std::uint64_t>::max(), 0); };
    auto a = budget.for_user(1);
    auto b = budget.for_user(2);
    ASSERT_FALSE(spool(a, 300000));
    a.wrote(300000);
    // a's 300000 on the disk and 200000 above the floor.
    budget.disk_room(500000);
    EXPECT_EQ(room(), 500000u);
    EXPECT_FALSE(spool(b, 200000));
    auto refused = spool(b, 200001);
    EXPECT_EQ(refused.bound, Bound::disk);
    EXPECT_EQ(refused.bound_bytes, kFloor);
    EXPECT_FALSE(refused.never_fits);
    EXPECT_EQ(b.spooled(), 200000u);
    auto c = budget.for_user(3);
    refused = spool(c, 500001, 30s);
    EXPECT_TRUE(refused.never_fits);
    EXPECT_EQ(refused.bound, Bound::disk);
    EXPECT_EQ(refused.bound_bytes, 500000u);

    // b's file goes, a's stays; the free space it held comes back with it.
    b.release();
    EXPECT_EQ(budget.spool_in_use(), 300000u);
    std::atomic<bool> done{false};
    BodyBudget::Refusal got;
    auto waits = [&]() -> Task<void> {
        got = co_await budget.raise_spooled(c, io, 5s, 400000);
        done = true;
    };
    test::spawn(io, waits());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(budget.spool_waiting(), 1u);
    budget.disk_room(700000);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
    EXPECT_FALSE(got);
    // Never past the total, and unknown free space cuts nothing.
    budget.disk_room(100u << 20);
    EXPECT_EQ(room(), 1u << 20);
    budget.disk_room(std::nullopt);
    EXPECT_EQ(room(), 1u << 20);
}

// A body that finds no room in the spool files: a body of another owner
// that would not finish within its wait at its pace, and that has shown a
// slower pace than the newcomer, gives way (the slowest first), whatever
// its owner holds; one that keeps a good pace, the newcomer's own user's,
// and every body beside a newcomer that has sent nothing, are left alone.
TEST_F(BodyBudgetSpool, ASlowBodyGivesWayToOneThatFindsNoRoom) {
    std::atomic<int> asked_slow{0}, asked_fast{0};
    auto slow = budget.for_user(1);
    auto fast = budget.for_user(2);
    ASSERT_FALSE(spool(slow, 600));
    ASSERT_FALSE(spool(fast, 300));
    slow.offer_give_way([&] { ++asked_slow; }, 100, 600);
    fast.offer_give_way([&] { ++asked_fast; }, 10, 300);
    // Past the first quarter of the span, the slow one has brought nothing
    // more, the fast one nearly all.
    std::this_thread::sleep_for(300ms);
    slow.progress(100);
    fast.progress(290);

    // User 1's own next body waits on its share: no one is asked for it.
    auto mine = budget.for_user(1);
    EXPECT_EQ(spool(mine, 150, 300ms).bound, Bound::spool_share);
    EXPECT_EQ(asked_slow.load(), 0);

    std::atomic<bool> done{false};
    BodyBudget::Refusal got;
    auto newcomer = budget.for_user(3);
    const std::atomic<double> sending{1e6};
    auto waits = [&]() -> Task<void> {
        got = co_await budget.raise_spooled(newcomer, io, 5s, 300, nullptr, &sending);
        done = true;
    };
    test::spawn(io, waits());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (asked_slow.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(asked_slow.load(), 1);
    EXPECT_EQ(asked_fast.load(), 0);
    // Asked again while it goes, it is not asked twice.
    budget.make_way();
    EXPECT_EQ(asked_slow.load(), 1);
    EXPECT_FALSE(done);
    slow.release();  // its reader gives up its file
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
    EXPECT_FALSE(got);
    EXPECT_EQ(budget.spool_in_use(), 600u);

    // No one gives way to a newcomer that has sent nothing, nor to one
    // slower than they are; a slow body gives way to one that has shown a
    // faster pace though that would hold more than it does.
    fast.release();
    auto big = budget.for_user(4);
    auto held = budget.for_user(5);
    ASSERT_FALSE(spool(held, 350));
    std::atomic<int> asked_held{0};
    held.offer_give_way([&] { ++asked_held; }, 0, 350);
    std::this_thread::sleep_for(300ms);
    held.progress(30);
    EXPECT_EQ(spool(big, 600, 300ms).bound, Bound::spool_total);
    const std::atomic<double> slower{5};
    EXPECT_EQ(sync_wait(budget.raise_spooled(big, io, 300ms, 600, nullptr, &slower)).bound, Bound::spool_total);
    EXPECT_EQ(asked_held.load(), 0);
    EXPECT_EQ(budget.spool_waiting(), 0u);
    EXPECT_EQ(sync_wait(budget.raise_spooled(big, io, 300ms, 600, nullptr, &sending)).bound, Bound::spool_total);
    EXPECT_EQ(asked_held.load(), 1);
    EXPECT_EQ(budget.spool_waiting(), 0u);
}

// A first ask within the spool total's share of each owner (total /
// (owners + 1)) that finds no room: owners past that share give way to it,
// the one furthest past first and its body that would take longest,
// whatever their pace, though the waiter has sent nothing yet.
TEST_F(BodyBudgetSpool, AFirstAskWithinItsShareMakesOwnersPastItGiveWay) {
    auto newcomer = budget.for_user(9);
    const auto alone = test::time_of([&] { ASSERT_FALSE(spool(newcomer, 120, 5s)); });
    newcomer.release();

    // Four users with two bodies of 120 each, one at twice the pace of the
    // other: 960 of 1000 held, 240 each against a share of 1000 / 6.
    std::vector<BodyBudget::Hold> bodies;
    std::atomic<int> asked{-1};
    std::atomic<int> asks{0};
    for (int i = 0; i < 8; ++i) {
        bodies.push_back(budget.for_user(1 + i / 2));
        ASSERT_FALSE(spool(bodies.back(), 120));
        bodies.back().offer_give_way([&, i] { asked = i; ++asks; }, 0, 120);
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 8; ++i) bodies[static_cast<std::size_t>(i)].progress(i % 2 == 0 ? 2 : 4);

    std::atomic<bool> done{false};
    BodyBudget::Refusal got;
    auto waits = [&]() -> Task<void> {
        got = co_await budget.raise_spooled(newcomer, io, 5s, 120);
        done = true;
    };
    const auto began = std::chrono::steady_clock::now();
    test::spawn(io, waits());
    while (asked.load() < 0 && std::chrono::steady_clock::now() - began < 6s) std::this_thread::sleep_for(1ms);
    ASSERT_GE(asked.load(), 0) << "no body gave way";
    EXPECT_EQ(asked.load() % 2, 0) << "the slower of its owner's bodies";
    bodies[static_cast<std::size_t>(asked.load())].release();  // its reader gives up its file
    while (!done && std::chrono::steady_clock::now() - began < 6s) std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(done);
    EXPECT_FALSE(got);
    EXPECT_TRUE(test::at_most_thrice_alone(took, alone));
    // One body was enough: no other owner was asked.
    budget.make_way();
    EXPECT_EQ(asks.load(), 1);
}

// A body within its owner's share is not asked to give way to one that
// shows a faster pace (a burst sent at once, then a trickle): the pace
// decides only among owners past their share.
TEST_F(BodyBudgetSpool, ABodyWithinItsShareDoesNotGiveWayToAFasterPace) {
    std::atomic<int> asked{0};
    auto mine = budget.for_user(1);
    auto other = budget.for_user(3);
    auto third = budget.for_user(4);
    ASSERT_FALSE(spool(mine, 200));
    ASSERT_FALSE(spool(other, 300));
    ASSERT_FALSE(spool(third, 200));
    mine.offer_give_way([&] { ++asked; }, 0, 200);
    std::this_thread::sleep_for(300ms);
    mine.progress(10);
    // The burst asks for 400 of the 300 left; each owner's share is 1000 / 5.
    auto burst = budget.for_user(2);
    const std::atomic<double> shown{1e6};
    EXPECT_EQ(sync_wait(budget.raise_spooled(burst, io, 500ms, 400, nullptr, &shown)).bound, Bound::spool_total);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(budget.spool_waiting(), 0u);
}

// A body that has begun grows before another starts, though the newcomer
// holds less and came first: what has been let in finishes.
TEST_F(BodyBudgetSpool, ABodyThatHasBegunGrowsBeforeANewcomerStarts) {
    auto begun = budget.for_user(1);
    auto holder = budget.for_user(2);
    auto newcomer = budget.for_user(3);
    ASSERT_FALSE(spool(begun, 400));
    ASSERT_FALSE(spool(holder, 500));
    test::spawn(io, wait(newcomer, 150, 3));
    std::this_thread::sleep_for(20ms);
    test::spawn(io, wait(begun, 550, 1));
    std::this_thread::sleep_for(20ms);
    holder.trim_spool(400);  // 200 free: room for one
    ASSERT_TRUE(eventually_ended(ended, 1));
    holder.release();
    ASSERT_TRUE(eventually_ended(ended, 2));
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// Bodies without a length that wait to grow, with none still arriving that
// could move, would wait each other out: the one of the owner that holds
// most (the latest on a tie) gives way, and the other grows into its room.
TEST_F(BodyBudgetSpool, GrowingBodiesThatWaitEachOtherOutLetOneGiveWay) {
    std::atomic<int> asked_a{0}, asked_b{0};
    auto a = budget.for_user(1);
    auto b = budget.for_user(2);
    ASSERT_FALSE(spool(a, 500));
    ASSERT_FALSE(spool(b, 500));
    a.offer_give_way([&] { ++asked_a; }, 500, std::nullopt);
    b.offer_give_way([&] { ++asked_b; }, 500, std::nullopt);
    std::atomic<int> done{0};
    BodyBudget::Refusal got_a;
    auto grows = [&]() -> Task<void> {
        got_a = co_await budget.raise_spooled(a, io, 5s, 600);
        ++done;
    };
    test::spawn(io, grows());
    // One waiting alone waits for the other to finish.
    std::this_thread::sleep_for(50ms);
    budget.make_way();
    EXPECT_EQ(asked_a.load() + asked_b.load(), 0);
    Event stop_b;
    auto b_grows = [&]() -> Task<void> {
        co_await budget.raise_spooled(b, io, 5s, 600, &stop_b);
        ++done;
    };
    test::spawn(io, b_grows());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (budget.spool_waiting() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    budget.make_way();
    EXPECT_EQ(asked_a.load(), 0);
    EXPECT_EQ(asked_b.load(), 1);
    stop_b.set();
    while (done < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    b.release();
    while (done < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 2);
    EXPECT_FALSE(got_a);
    EXPECT_EQ(a.spooled(), 600u);
}

// A body that could never be held is named before it is read: in memory by
// the total (or the budget of callers without a sign-in), in a spool file
// by the user's share of them and their total.
TEST_F(BodyBudgetSpool, BodiesThatCouldNeverBeHeld) {
    auto user = budget.for_user(1);
    auto visitor = budget.for_address("203.0.113.9");
    struct Case {
        BodyBudget::Hold* hold;
        std::uint64_t bytes;
        bool in_memory, in_spool;
        Bound bound;
        std::uint64_t bound_bytes;
    } cases[] = {
        {&user, 600, true, true, Bound::none, 0},
        {&user, 1001, true, false, Bound::total, 1000},
        {&visitor, 401, true, false, Bound::anonymous, 400},
        {&user, 601, false, true, Bound::spool_share, 600},
        {&user, 900, true, false, Bound::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto r = budget.never_fits(*c.hold, c.bytes, c.in_memory, c.in_spool);
        EXPECT_EQ(r.bound, c.bound);
        EXPECT_EQ(r.bound_bytes, c.bound_bytes);
        EXPECT_EQ(r.never_fits, c.bound != Bound::none);
    }
    // Raised past them, at once.
    EXPECT_TRUE(spool(user, 601, 30s).never_fits);
}

TEST(BodyBudgetLimits, SharesKeepWithinTheBoundsAboveThem) {
    BodyBudget b({.total = 100,
                  .per_user = 500,
                  .anonymous = 80,
                  .per_address = 70,
                  .spool_total = 300,
                  .spool_per_user = 400});
    EXPECT_EQ(b.limits().per_user, 100u);
    EXPECT_EQ(b.limits().anonymous, 50u);  // at most half the total
    EXPECT_EQ(b.limits().per_address, 50u);
    EXPECT_EQ(b.limits().spool_per_user, 300u);
}

TEST(AddressShareKey, IPv6ByItsSlash64) {
    struct Case {
        const char* address;
        std::string key;
    } cases[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"unknown", "unknown"},
        {"fe80::1%eth0", "fe80::1%eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(address_share_key(c.address), c.key) << c.address;
    EXPECT_EQ(address_share_key(std::string(200, 'x')).size(), 64u);
}

}  // namespace
}  // namespace pagelark::http
