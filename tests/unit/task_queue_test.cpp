#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/task_queue.hpp"
#include "http/io_runtime.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

TEST(TaskQueue, BoundsRunningAndWaitingAndDropsTheRest) {
    http::IoRuntime rt(2, 2);
    TaskQueue queue(rt, 2, 3);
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
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.submit(job)) << i;
    EXPECT_FALSE(queue.submit(job));
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    EXPECT_EQ(queue.running(), 2u);
    EXPECT_EQ(queue.waiting(), 3u);

    open = true;
    ASSERT_TRUE(eventually([&] { return finished == 5 && queue.running() == 0; }));
    EXPECT_EQ(started, 5);
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_TRUE(queue.submit(job));
    ASSERT_TRUE(eventually([&] { return finished == 6 && queue.running() == 0; }));
}

}  // namespace
}  // namespace pagelark
