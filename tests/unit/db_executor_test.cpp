// The database's own threads: a burst starts one per job up to the cap, and
// they end once idle past the executor's idle time, so they do not stay for
// good after the burst, nor while a trickle of work goes on that needs few.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "db/executor.hpp"

namespace pagelark::db {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(BlockingExecutor, ThreadsOfABurstEndOnceIdlePastTheirTime) {
    BlockingExecutor ex(8, 200ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::latch running(8);
        std::latch go(1);
        for (int i = 0; i < 8; ++i)
            ex.post([&] {
                running.count_down();
                go.wait();
            });
        running.wait();
        EXPECT_EQ(ex.threads(), 8u);
        go.count_down();
        EXPECT_TRUE(eventually([&] { return ex.threads() == 0; }, 10s)) << ex.threads() << " threads left";
    }
    // Work that comes later still runs.
    std::atomic<bool> ran{false};
    ex.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 10s));
}

TEST(BlockingExecutor, ATrickleAfterABurstKeepsOnlyTheThreadsItNeeds) {
    BlockingExecutor ex(8, 300ms);
    {
        std::latch running(8);
        std::latch go(1);
        std::latch finished(8);
        for (int i = 0; i < 8; ++i)
            ex.post([&] {
                running.count_down();
                go.wait();
                finished.count_down();
            });
        running.wait();
        go.count_down();
        // The latches are the block's: every job is past them before it ends.
        finished.wait();
    }
    // One job at a time, each well within the idle time of the one before.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            std::atomic<bool> done{false};
            ex.post([&] { done = true; });
            while (!done) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(eventually([&] { return ex.threads() <= 3; }, 10s)) << ex.threads() << " threads stay";
    stop = true;
    trickle.join();
}

}  // namespace
}  // namespace pagelark::db
