#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task_queue.hpp"
#include "http/io_runtime.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// A queue's starter, read in a task of `owner` as a request's handler does.
DetachedWork::Starter starter_of(Runtime& rt, OwnerKey owner) {
    auto read = [](Runtime& r) -> Task<DetachedWork::Starter> {
        co_return co_await r.detached_work().starter(TaskQueue::bound());
    };
    Task<DetachedWork::Starter> t = read(rt);
    t.set_owner(std::move(owner));
    return sync_wait(std::move(t));
}

TEST(TaskQueue, BoundsRunningAndWaitingAndDropsTheRest) {
    http::IoRuntime rt(2, 2);
    TaskQueue queue(2, 3);
    const auto start = starter_of(rt, OwnerKey::of_user(5));
    std::atomic<bool> open{false};
    std::atomic<int> started{0}, finished{0}, peak{0}, now{0};
    auto job = [&]() -> Task<void> {
        ++started;
        int n = ++now;
        for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
        }
        while (!open) co_await rt.sleep(2ms);
        --now;
        ++finished;
        // A failing job still frees its slot.
        if (finished == 1) throw std::runtime_error("job failed");
    };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.submit(start, job)) << i;
    EXPECT_FALSE(queue.submit(start, job));
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    EXPECT_EQ(queue.running(), 2u);
    EXPECT_EQ(queue.waiting(), 3u);

    open = true;
    ASSERT_TRUE(eventually([&] { return finished == 5 && queue.running() == 0; }));
    EXPECT_EQ(started, 5);
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_TRUE(queue.submit(start, job));
    ASSERT_TRUE(eventually([&] { return finished == 6 && queue.running() == 0; }));
    EXPECT_EQ(rt.detached_work().failed(), 1u) << "the failure is said by the one start";
}

// Each job runs as its submitter's, the queued ones too.
TEST(TaskQueue, EachJobRunsAsTheOwnerOfItsSubmitter) {
    http::IoRuntime rt(2, 2);
    TaskQueue queue(1, 4);
    std::mutex mu;
    std::vector<OwnerKey> seen;
    std::atomic<bool> open{false};
    auto job = [&]() -> Task<void> {
        OwnerKey owner = co_await current_owner_key();
        {
            std::lock_guard lock(mu);
            seen.push_back(owner);
        }
        while (!open) co_await rt.sleep(2ms);
    };
    const std::vector<OwnerKey> owners{OwnerKey::of_user(1), OwnerKey::of_user(2), OwnerKey::of_address("a")};
    for (const auto& o : owners) EXPECT_TRUE(queue.submit(starter_of(rt, o), job));
    open = true;
    ASSERT_TRUE(eventually([&] { return queue.running() == 0; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, owners);
}

// Owners with jobs queued take turns, each owner's own in its order; a full
// queue drops the newest of the owner with most queued, the newcomer's own
// only when it has as many; an owner that runs some leaves the last slot
// to one that runs none.
TEST(TaskQueue, OwnersTakeTurnsAndAFullQueueDropsFromTheLargest) {
    http::IoRuntime rt(2, 2);
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<bool> open{false};
    auto job = [&](std::string name) {
        return [&, name]() -> Task<void> {
            {
                std::lock_guard lock(mu);
                order.push_back(name);
            }
            while (!open) co_await rt.sleep(2ms);
        };
    };
    const auto a = starter_of(rt, OwnerKey::of_user(1));
    const auto b = starter_of(rt, OwnerKey::of_user(2));
    const auto c = starter_of(rt, OwnerKey::of_address("c"));
    {
        TaskQueue queue(1, 4);
        for (const char* n : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(queue.submit(a, job(n)));
        EXPECT_TRUE(queue.submit(b, job("b1")));
        // Full: a's newest goes for b's second, then b's own third.
        EXPECT_TRUE(queue.submit(b, job("b2")));
        EXPECT_FALSE(queue.submit(b, job("b3")));
        EXPECT_EQ(queue.dropped(), 2u);
        EXPECT_EQ(queue.waiting(), 4u);
        open = true;
        ASSERT_TRUE(eventually([&] { return queue.running() == 0 && queue.waiting() == 0; }));
        std::lock_guard lock(mu);
        EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2"}));
    }
    open = false;
    order.clear();
    {
        TaskQueue queue(4, 10);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.submit(a, job("a")));
        ASSERT_TRUE(eventually([&] { return queue.running() == 3; }));
        EXPECT_EQ(queue.waiting(), 2u);
        EXPECT_TRUE(queue.submit(c, job("c")));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return order.size() == 4;
        }));
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(std::count(order.begin(), order.end(), "c"), 1) << ::testing::PrintToString(order);
        }
        open = true;
        ASSERT_TRUE(eventually([&] { return queue.running() == 0 && queue.waiting() == 0; }));
    }
}

}  // namespace
}  // namespace pagelark
