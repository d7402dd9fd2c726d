#include "http/answer_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http/io_runtime.hpp"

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

Task<void> ask(AnswerBudget& budget, Runtime& rt, Admissions& seen, int who, Runtime::Clock::duration wait) {
    seen.add(who, co_await budget.admit(rt, wait));
}

TEST(AnswerBudget, BoundsBuildersAndHeldBytesInArrivalOrder) {
    IoRuntime rt(2, 1);
    AnswerBudget budget(1000, 2);
    Admissions seen;
    for (int i = 0; i < 5; ++i) {
        rt.spawn(ask(budget, rt, seen, i, 10s));
        std::this_thread::sleep_for(20ms);  // arrival order
    }
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_EQ(budget.building(), 2);

    // A written answer leaves its builder slot; the next caller gets it.
    seen.lease(0)->built(600);
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    // Written and unsent bytes past the limit keep the rest waiting even with
    // a builder slot free.
    seen.lease(1)->built(600);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), 3u);
    EXPECT_EQ(budget.held(), 1200u);

    // Bytes leave as the blocks are sent: below the limit again, the next
    // caller starts; then the builder slots are the bound.
    auto blocks = std::make_unique<TextBlocks>(std::vector<std::string>{std::string(300, 'a'), std::string(300, 'b')});
    blocks->set_owner(seen.lease(0));
    EXPECT_EQ(sync_wait(blocks->next()).value_or(""), std::string(300, 'a'));
    EXPECT_EQ(budget.held(), 1200u);  // handed to the socket, not yet written
    EXPECT_EQ(sync_wait(blocks->next()).value_or(""), std::string(300, 'b'));
    EXPECT_EQ(budget.held(), 900u);
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    EXPECT_FALSE(sync_wait(blocks->next()));
    EXPECT_EQ(budget.held(), 600u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), 4u);
    EXPECT_EQ(budget.building(), 2);

    {
        std::lock_guard lock(seen.m);
        EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3}));
    }
    seen.drop_leases();  // dropped leases give back their slots and bytes
    ASSERT_TRUE(eventually([&] { return seen.count() == 5; }));
    seen.drop_leases();
    blocks.reset();
    EXPECT_TRUE(eventually([&] { return budget.building() == 0 && budget.held() == 0; }));
    rt.shutdown();
}

TEST(AnswerBudget, WaiterWithoutRoomIsRefusedAtItsDeadline) {
    IoRuntime rt(2, 1);
    AnswerBudget budget(1000, 1);
    Admissions seen;
    rt.spawn(ask(budget, rt, seen, 0, 10s));
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    auto began = std::chrono::steady_clock::now();
    rt.spawn(ask(budget, rt, seen, 1, 150ms));
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 140ms);
    {
        std::lock_guard lock(seen.m);
        EXPECT_EQ(seen.order, (std::vector<int>{0, -1}));
    }

    // The refused waiter left the queue: the next one gets the freed slot.
    rt.spawn(ask(budget, rt, seen, 2, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count(), 2u);
    seen.drop_leases();  // dropping a lease while it builds frees its slot
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    {
        std::lock_guard lock(seen.m);
        EXPECT_EQ(seen.order.back(), 2);
    }
    seen.drop_leases();
    rt.shutdown();
}

}  // namespace
}  // namespace pagelark::http
