#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <mutex>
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

}  // namespace
}  // namespace pagelark
