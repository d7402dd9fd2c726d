#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "http/io_runtime.hpp"

namespace pagelark {
namespace {

Task<int> forty_two() { co_return 42; }

Task<int> add_one(Runtime& rt) {
    int v = co_await forty_two();
    int w = co_await rt.blocking([] { return 1; });
    co_return v + w;
}

Task<void> throws_after_sleep(Runtime& rt) {
    co_await rt.sleep(std::chrono::milliseconds(5));
    throw std::runtime_error("boom");
}

TEST(Task, ChainsThroughBlockingPoolAndTimers) {
    http::IoRuntime rt(2, 2);
    EXPECT_EQ(sync_wait(add_one(rt)), 43);
    EXPECT_THROW(sync_wait(throws_after_sleep(rt)), std::runtime_error);
}

TEST(Task, BlockingWorkRunsOffTheCallingThread) {
    http::IoRuntime rt(1, 1);
    auto caller = std::this_thread::get_id();
    auto job = [&]() -> Task<bool> {
        auto worker = co_await rt.blocking([] { return std::this_thread::get_id(); });
        co_return worker != caller;
    };
    EXPECT_TRUE(sync_wait(job()));
}

TEST(Task, BlockingWorkResumesOnTheIoThreadItLeft) {
    http::IoRuntime rt(4, 2);
    auto job = [&]() -> Task<int> {
        // Hop onto an I/O thread first (sync_wait starts on this one).
        co_await rt.sleep(std::chrono::milliseconds(0));
        int moved = 0;
        for (int i = 0; i < 20; ++i) {
            auto before = std::this_thread::get_id();
            co_await rt.blocking([] { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
            if (std::this_thread::get_id() != before) ++moved;
        }
        co_return moved;
    };
    EXPECT_EQ(sync_wait(job()), 0);
}

TEST(Task, NestedChainsReturnThroughEveryLevel) {
    struct Chain {
        static Task<int> step(int n) {
            if (n == 0) co_return 0;
            co_return 1 + co_await step(n - 1);
        }
    };
    EXPECT_EQ(sync_wait(Chain::step(1000)), 1000);
}

TEST(Task, SpawnRunsDetached) {
    http::IoRuntime rt(2, 1);
    std::atomic<int> hits{0};
    auto job = [&]() -> Task<void> {
        co_await rt.sleep(std::chrono::milliseconds(1));
        hits.fetch_add(1);
    };
    for (int i = 0; i < 10; ++i) rt.spawn(job());
    for (int i = 0; i < 500 && hits.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(hits.load(), 10);
}

}  // namespace
}  // namespace pagelark
