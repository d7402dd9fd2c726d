#include "http/answer_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// Admissions as they happen: which caller got in (or -1 for a refusal).
struct Admissions {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::shared_ptr<AnswerLease>> leases;
    void add(int who, std::shared_ptr<AnswerLease> lease) {
        std::lock_guard lock(m);
        order.push_back(lease ? who : -1);
        if (lease) leases.push_back(std::move(lease));
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return order.size();
    }
    std::vector<int> seen() {
        std::lock_guard lock(m);
        return order;
    }
    // Drops every lease outside the lock: a freed slot admits a waiter, which
    // records itself from another thread.
    void drop_leases() {
        std::vector<std::shared_ptr<AnswerLease>> dropped;
        {
            std::lock_guard lock(m);
            dropped.swap(leases);
        }
    }
    std::shared_ptr<AnswerLease> lease(std::size_t i) {
        std::lock_guard lock(m);
        return leases.at(i);
    }
};

Task<void> ask(AnswerBudget& budget, Runtime& rt, Admissions& seen, int who, std::int64_t user) {
    seen.add(who, co_await budget.admit(rt, user));
}

Task<void> ask_until(AnswerBudget& budget, Runtime& rt, Admissions& seen, int who, std::int64_t user,
                     const Event* stop) {
    seen.add(who, co_await budget.admit(rt, user, stop));
}

AnswerLimits limits(std::uint64_t bytes, std::uint64_t user_bytes, int builders, int user_builders,
                    std::chrono::milliseconds wait = 10s) {
    return {.bytes = bytes, .user_bytes = user_bytes, .builders = builders, .user_builders = user_builders,
            .wait = wait};
}

// Each caller is a user of its own here: the bounds of all.
TEST(AnswerBudget, BoundsBuildersAndHeldBytesInArrivalOrder) {
    IoRuntime rt(1, 1);  // one thread: callers arrive, and waiters resume, in the order spawned
    AnswerBudget budget(limits(1000, 1000, 2, 2));
    Admissions seen;
    for (int i = 0; i < 5; ++i) {
        test::spawn(rt, ask(budget, rt, seen, i, 100 + i));
        std::this_thread::sleep_for(20ms);  // arrival order
    }
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_EQ(budget.building(), 2);

    // A written answer leaves its builder slot; the next caller gets it.
    seen.lease(0)->built(600);
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(budget.held(100), 600u);
    // Written and unsent bytes past the limit keep the rest waiting even with
    // a builder slot free (an answer being written counts one byte).
    seen.lease(1)->built(600);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), 3u);
    EXPECT_EQ(budget.held(), 1201u);

    // Bytes leave as the blocks are sent: below the limit again, the next
    // caller starts; then the builder slots are the bound.
    auto blocks = std::make_unique<TextBlocks>(std::vector<std::string>{std::string(300, 'a'), std::string(300, 'b')});
    blocks->set_owner(seen.lease(0));
    EXPECT_EQ(blocks->held_by().value_or(""), "user 100");
    EXPECT_EQ(sync_wait(blocks->next()).value_or(""), std::string(300, 'a'));
    EXPECT_EQ(budget.held(100), 600u);  // handed to the socket, not yet written
    EXPECT_EQ(sync_wait(blocks->next()).value_or(""), std::string(300, 'b'));
    EXPECT_EQ(budget.held(100), 300u);
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    EXPECT_FALSE(sync_wait(blocks->next()));
    EXPECT_EQ(budget.held(100), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), 4u);
    EXPECT_EQ(budget.building(), 2);
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, 1, 2, 3}));

    seen.drop_leases();  // dropped leases give back their slots and bytes
    ASSERT_TRUE(eventually([&] { return seen.count() == 5; }));
    seen.drop_leases();
    blocks.reset();
    EXPECT_TRUE(eventually([&] { return budget.building() == 0 && budget.held() == 0 && budget.users() == 0; }));
    rt.shutdown();
}

TEST(AnswerBudget, WaiterWithoutRoomIsRefusedAtItsDeadline) {
    IoRuntime rt(2, 1);
    AnswerBudget budget(limits(1000, 1000, 1, 1, 150ms));
    Admissions seen;
    test::spawn(rt, ask(budget, rt, seen, 0, 1));
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    const auto waited = test::time_of([&] {
        test::spawn(rt, ask(budget, rt, seen, 1, 2));
        EXPECT_TRUE(eventually([&] { return seen.count() == 2; }));
    });
    EXPECT_TRUE(test::at_least(waited, 140ms));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, -1}));

    // The refused waiter left the queue: the next one gets the freed slot.
    test::spawn(rt, ask(budget, rt, seen, 2, 3));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count(), 2u);
    seen.drop_leases();  // dropping a lease while it builds frees its slot
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.seen().back(), 2);
    seen.drop_leases();
    EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.users() == 0; }));
    rt.shutdown();
}

// One user's answers wait on that user's share of builders and bytes; the
// others' start meanwhile, and the bound of all counts at most the share of
// each user, however large that user's answers are.
TEST(AnswerBudget, OneUsersAnswersWaitOnItsOwnShare) {
    IoRuntime rt(1, 1);  // one thread: callers arrive, and waiters resume, in the order spawned
    AnswerBudget budget(limits(1000, 300, 4, 2));
    Admissions seen;
    for (int i = 0; i < 4; ++i) {
        test::spawn(rt, ask(budget, rt, seen, i, 7));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count(), 2u);  // its two builder slots are taken
    test::spawn(rt, ask(budget, rt, seen, 10, 8));
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));

    // User 7's first answer alone holds more than its share, and more than
    // the bound of all: its third waits for its own bytes, the bound of all
    // counts the share, and another user still starts at once.
    seen.lease(0)->built(5000);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), 3u);
    EXPECT_EQ(budget.held(7), 5001u);
    EXPECT_EQ(budget.held(), 301u);  // 300 of user 7, one of user 8 being written
    test::spawn(rt, ask(budget, rt, seen, 11, 9));
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, 1, 10, 11}));

    // Its bytes sent down to 200 of its 300, user 7's third answer starts;
    // the fourth waits for a builder slot of its own, then starts too.
    auto blocks = std::make_unique<TextBlocks>(std::vector<std::string>{std::string(4800, 'a'), std::string(200, 'b')});
    blocks->set_owner(seen.lease(0));
    EXPECT_TRUE(sync_wait(blocks->next()));
    EXPECT_TRUE(sync_wait(blocks->next()));
    ASSERT_TRUE(eventually([&] { return seen.count() == 5; }));
    EXPECT_EQ(seen.seen().back(), 2);
    EXPECT_EQ(budget.held(7), 202u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count(), 5u);
    seen.lease(1)->built(50);
    ASSERT_TRUE(eventually([&] { return seen.count() == 6; }));
    EXPECT_EQ(seen.seen().back(), 3);
    blocks.reset();
    seen.drop_leases();
    EXPECT_TRUE(eventually([&] { return budget.building() == 0 && budget.held() == 0 && budget.users() == 0; }));
    rt.shutdown();
}

// A builder slot that comes free goes to the waiting user that holds least:
// a newcomer starts before the next answer of a user whose answers already
// wait, however early those came; on a tie, the one that came first.
TEST(AnswerBudget, FreedBuilderSlotGoesToTheUserThatHoldsLeast) {
    IoRuntime rt(1, 1);  // one thread: waiters resume in the order let in
    AnswerBudget budget(limits(1000, 1000, 3, 3));
    Admissions seen;
    auto arrive = [&](int who, std::int64_t user) {
        test::spawn(rt, ask(budget, rt, seen, who, user));
        std::this_thread::sleep_for(30ms);  // arrival order
    };
    arrive(0, 1);   // user 1 holds one slot
    arrive(10, 3);  // user 3 two
    arrive(11, 3);
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    arrive(1, 1);  // user 1's next two wait first
    arrive(2, 1);
    arrive(20, 2);  // then a newcomer
    EXPECT_EQ(seen.count(), 3u);

    seen.lease(1)->built(0);  // one of user 3's slots comes free
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    seen.lease(2)->built(0);  // users 1 and 2 hold one each: user 1's came first
    ASSERT_TRUE(eventually([&] { return seen.count() == 5; }));
    seen.lease(0)->built(0);
    ASSERT_TRUE(eventually([&] { return seen.count() == 6; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, 10, 11, 20, 1, 2}));

    seen.drop_leases();
    EXPECT_TRUE(eventually([&] { return budget.building() == 0 && budget.held() == 0 && budget.users() == 0; }));
    rt.shutdown();
}

// A wait ends as soon as its stop event is set (the client has gone), long
// before its deadline, and leaves nothing behind.
TEST(AnswerBudget, StopEndsTheWait) {
    IoRuntime rt(2, 1);
    AnswerBudget budget(limits(1000, 1000, 1, 1, 30s));
    Admissions seen;
    // An admission with room, to its record: the bound of the stopped wait
    // (whose deadline is 30 s away).
    auto admitted = [&](std::size_t n) {
        for (int i = 0; i < 6000 && seen.count() < n; ++i) std::this_thread::sleep_for(5ms);
        return seen.count() == n;
    };
    const auto alone = test::time_of([&] {
        test::spawn(rt, ask(budget, rt, seen, 0, 1));
        EXPECT_TRUE(admitted(1));
    });
    Event gone;
    test::spawn(rt, ask_until(budget, rt, seen, 1, 2, &gone));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count(), 1u);
    const auto took = test::time_of([&] {
        gone.set();
        EXPECT_TRUE(admitted(2));
    });
    EXPECT_TRUE(test::at_most_alone_plus(took, alone, 2s)) << "from the stop to the refusal";
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, -1}));

    // Already set: refused at once, even with room.
    seen.drop_leases();
    ASSERT_TRUE(eventually([&] { return budget.building() == 0; }));
    test::spawn(rt, ask_until(budget, rt, seen, 2, 3, &gone));
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.seen().back(), -1);
    EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.users() == 0; }));
    rt.shutdown();
}

}  // namespace
}  // namespace pagelark::http
