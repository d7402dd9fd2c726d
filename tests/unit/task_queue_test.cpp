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
    TaskQueue queue(rt, 2, 3);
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
        // A failing job still frees its slot.
        if (++finished == 1) throw std::runtime_error("job failed");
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
    TaskQueue queue(rt, 1, 4);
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
    EXPECT_EQ(seen.front(), owners.front());
    EXPECT_TRUE(std::is_permutation(seen.begin(), seen.end(), owners.begin(), owners.end()));
}

// The jobs of one owner in `order`, in the order they started.
std::vector<std::string> of_owner(const std::vector<std::string>& order, char owner) {
    std::vector<std::string> out;
    for (const auto& name : order)
        if (name.front() == owner) out.push_back(name);
    return out;
}

// Owners with jobs queued take turns, the one that runs fewest first, each
// owner's own in its order; a full queue drops the newest of the owner with
// most queued, the newcomer's own only when it has as many; one owner runs
// all slots but one, the last left to another.
TEST(TaskQueue, OwnersTakeTurnsAndAFullQueueDropsFromTheLargest) {
    http::IoRuntime rt(2, 2);
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<bool> open{false};
    // A job held until `open`, or until its own gate opens when it has one.
    auto job = [&](std::string name, std::atomic<bool>* gate = nullptr) {
        return [&, name, gate]() -> Task<void> {
            {
                std::lock_guard lock(mu);
                order.push_back(name);
            }
            while (!open && !(gate && *gate)) co_await rt.sleep(2ms);
        };
    };
    auto started = [&](std::size_t n) {
        return eventually([&] {
            std::lock_guard lock(mu);
            return order.size() >= n;
        });
    };
    const auto a = starter_of(rt, OwnerKey::of_user(1));
    const auto b = starter_of(rt, OwnerKey::of_user(2));
    const auto c = starter_of(rt, OwnerKey::of_address("c"));
    {
        TaskQueue queue(rt, 1, 4);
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
        ASSERT_EQ(order.size(), 5u);
        EXPECT_EQ(of_owner(order, 'a'), (std::vector<std::string>{"a1", "a2", "a3"}));
        EXPECT_EQ(of_owner(order, 'b'), (std::vector<std::string>{"b1", "b2"}));
    }
    open = false;
    order.clear();
    {
        // Two slots, both a's: when one of a's ends, b's one job goes before
        // a's queued ones, however many a has.
        TaskQueue queue(rt, 2, 10);
        std::atomic<bool> a1_ends{false};
        EXPECT_TRUE(queue.submit(a, job("a1", &a1_ends)));
        for (const char* n : {"a2", "a3", "a4", "a5"}) EXPECT_TRUE(queue.submit(a, job(n)));
        EXPECT_TRUE(queue.submit(b, job("b1")));
        ASSERT_TRUE(started(2));
        EXPECT_EQ(queue.waiting(), 4u);
        a1_ends = true;
        ASSERT_TRUE(started(3));
        {
            std::lock_guard lock(mu);
            ASSERT_EQ(order.size(), 3u);
            EXPECT_EQ(order[2], "b1") << ::testing::PrintToString(order);
        }
        open = true;
        ASSERT_TRUE(eventually([&] { return queue.running() == 0 && queue.waiting() == 0; }));
    }
    open = false;
    order.clear();
    {
        TaskQueue queue(rt, 4, 10);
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
