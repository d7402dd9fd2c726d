/*
 * Checks that parallel_for hands out each index exactly once, reports the first failure and does
 * not depend on its helpers getting a thread. One test runs on the real runtime and collects the
 * ids of the threads that took part. The others use HeldRuntime, which queues blocking jobs, so
 * the calling thread has to do all the items itself. Releasing that queue afterwards plays the
 * part of helpers that start too late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel_for.hpp"
#include "http/io_runtime.hpp"

namespace pagelark {
namespace {

// A runtime whose blocking jobs run only when the test says so: a pool
// with no free thread.
class HeldRuntime final : public Runtime {
public:
    void post(std::function<void()> fn) override { fn(); }
    void post_blocking(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(fn));
    }
    TimerPtr post_after(Clock::duration, std::function<void()> fn) override {
        fn();
        return std::make_shared<Timer>(nullptr);
    }
    std::size_t run_held() {
        // The jobs are swapped out and run without the lock, so a job that posts another blocking
        // job does not deadlock; the new one waits for the next call.
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mu_);
            jobs.swap(held_);
        }
        for (auto& j : jobs) j();
        return jobs.size();
    }

private:
    std::mutex mu_;
    std::deque<std::function<void()>> held_;
};

TEST(ParallelFor, EveryItemOnceOnSeveralThreads) {
    http::IoRuntime rt(1, 8);
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5000}}) {
        std::vector<std::atomic<int>> seen(count);
        std::mutex mu;
        std::set<std::thread::id> threads;
        parallel_for(rt, count, 6, [&](std::size_t i) {
            ++seen[i];
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << " " << i;
        // Six helpers plus the calling thread make at most 7.
        EXPECT_LE(threads.size(), 7u);
    }
}

TEST(ParallelFor, FinishesAloneWhenNoHelperStartsAndLateHelpersDoNothing) {
    HeldRuntime rt;
    int calls = 0;
    parallel_for(rt, 100, 4, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 100);
    // The helpers start after the call has returned and its function is gone.
    EXPECT_EQ(rt.run_held(), 4u);
    EXPECT_EQ(calls, 100);
}

TEST(ParallelFor, FirstFailureIsRethrownAndTheRestSkipped) {
    HeldRuntime rt;
    int calls = 0;
    auto fail_at_three = [&](std::size_t i) {
        ++calls;
        if (i == 3) throw std::runtime_error("item 3");
    };
    try {
        parallel_for(rt, 100, 2, fail_at_three);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 3");
    }
    // The caller works alone and in index order: 0, 1 and 2 pass, 3 throws, and 4 to 99 are never
    // called.
    EXPECT_EQ(calls, 4);
    rt.run_held();
}

}  // namespace
}  // namespace pagelark
