/*
 * Runs coroutine tasks to their end and checks the value or exception that comes out, the thread
 * they go on and how often a caller is resumed. Most tests drive a task with sync_wait, which
 * blocks the test's thread; others start it detached and watch counters. The awaiters defined here
 * resume a coroutine from a chosen thread, to cover both orders of a child's end and its caller's
 * suspension.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "http/io_runtime.hpp"
#include "support/spawn.hpp"

namespace pagelark {
namespace {

Task<int> forty_two() { co_return 42; }

Task<int> add_one(Runtime& rt) {
    int v = co_await forty_two();
    // The first await needs no other thread, this one goes through the blocking pool: 42 + 1 = 43.
    int w = co_await rt.blocking([] { return 1; });
    co_return v + w;
}

Task<void> throws_after_sleep(Runtime& rt) {
    // The sleep makes the throw happen after a resumption, so the exception has to be carried back
    // to the thread waiting in sync_wait.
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
        // Counts the rounds that came back on another thread. One round could match by luck,
        // twenty hardly.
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
            // Each level adds one to what the level below returns, so step(2) is 1 + (1 + 0) = 2,
            // and a lost level would show in the sum.
            co_return 1 + co_await step(n - 1);
        }
    };
    EXPECT_EQ(sync_wait(Chain::step(1000)), 1000);
}

// Runs fn on a new thread whose stack is `bytes` long.
void on_stack_of(std::size_t bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    // A failed ASSERT returns from this function only, without running fn; the caller notices
    // because its result keeps its initial value.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto body = [](void* f) -> void* {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
    // The thread holds only the address of fn, a parameter of this call, so the join must come
    // before the return.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

Task<int> value_of(int v) { co_return v; }
Task<void> nothing() { co_return; }
Task<int> fails(int v) {
    throw std::runtime_error(std::to_string(v));
    // Never reached, but it makes this function a coroutine: without it the throw would happen at
    // the call, not inside a task that is awaited.
    co_return v;
}
Task<int> nested(int v) { co_return co_await value_of(v); }

// Awaits every kind of task that ends without suspending, `count` times.
Task<long long> await_finished_tasks(int count) {
    // Each branch adds i, whichever way it comes back: for i = 2 the task throws "2" and the
    // handler adds 2. The total is therefore 0 + 1 + ... + (count - 1).
    long long sum = 0;
    for (int i = 0; i < count; ++i) {
        switch (i % 4) {
            case 0: sum += co_await value_of(i); break;
            case 1: co_await nothing(); sum += i; break;
            case 2:
                try {
                    co_await fails(i);
                } catch (const std::runtime_error& e) {
                    sum += std::stoi(e.what());
                }
                break;
            default: sum += co_await nested(i); break;
        }
    }
    co_return sum;
}

TEST(Task, TasksThatEndWithoutSuspendingDoNotDeepenTheStack) {
    // A nested resumption per task would need far more than 256 KiB here (and
    // than an I/O thread's whole stack in a sanitizer build).
    constexpr int kTasks = 100'000;
    // Stays -1 if the thread could not be set up, which the check below then reports.
    long long sum = -1;
    on_stack_of(256 * 1024, [&] { sum = sync_wait(await_finished_tasks(kTasks)); });
    // 100000 * 99999 does not fit in 32 bits, so the cast comes before the product; the sum is
    // 4999950000.
    EXPECT_EQ(sum, static_cast<long long>(kTasks) * (kTasks - 1) / 2);
}

// Suspends, then another thread resumes the coroutine: either `resume` runs
// it to its end before await_suspend returns (joined there), or it is left
// in `parked` for the test to resume after the caller has suspended.
struct Elsewhere {
    enum Mode { EndsBeforeTheAwaiterReturns, EndsAfterTheCallerSuspended };
    Mode mode;
    std::coroutine_handle<>* parked;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        if (mode == EndsAfterTheCallerSuspended) {
            *parked = h;
            // Returning with h untouched leaves the coroutine suspended, and nothing resumes it
            // until the test does so through `parked`.
            return;
        }
        // Nothing of this awaiter may be used once h has run on.
        std::thread([h] { h.resume(); }).join();
    }
    void await_resume() const noexcept {}
};

TEST(Task, ATaskEndingOnAnotherThreadResumesItsCallerOnce) {
    struct Case {
        Elsewhere::Mode mode;
        bool caller_goes_on_here;  // on the thread that started it, else on the resuming one
    };
    for (auto c : {Case{Elsewhere::EndsBeforeTheAwaiterReturns, true},
                   Case{Elsewhere::EndsAfterTheCallerSuspended, false}}) {
        SCOPED_TRACE(c.mode);
        // Starts null and is set only in the second mode, which is how the code below tells
        // whether a resumption is still due.
        std::coroutine_handle<> parked;
        std::thread::id child_ended;
        auto child = [&]() -> Task<int> {
            co_await Elsewhere{c.mode, &parked};
            child_ended = std::this_thread::get_id();
            co_return 7;
        };
        int resumed = 0;
        std::thread::id caller_went_on;
        auto caller = [&]() -> Task<int> {
            int v = co_await child();
            ++resumed;
            caller_went_on = std::this_thread::get_id();
            co_return v;
        };
        int finished = 0;
        int result = 0;
        // The callback runs on whichever thread the caller ends on, so the locals it writes must
        // outlive the resumption below.
        start_detached(caller(), [&](std::exception_ptr e, std::optional<int> v) {
            EXPECT_FALSE(e);
            ++finished;
            result = v.value_or(0);
        });
        if (parked) {
            // The start has returned with both child and caller suspended, so nothing may have
            // finished yet.
            EXPECT_EQ(finished, 0);
            std::thread([&] { parked.resume(); }).join();
        }
        // Whichever mode ran, the helper thread has been joined by now, so its writes to these
        // plain variables are visible here.
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(result, 7);
        EXPECT_NE(child_ended, std::this_thread::get_id());
        // If the child ends before its awaiter returns, the caller simply goes on where it was; if
        // the caller is already suspended, the thread that ends the child carries it on.
        EXPECT_EQ(caller_went_on == std::this_thread::get_id(), c.caller_goes_on_here);
    }
}

TEST(Task, MixedTasksEndOnAnyThreadAndResumeTheCallerOnce) {
    // Tasks that end at once, after blocking work, after a timer, or resumed
    // at once on a pool thread (racing the awaiter's own return).
    http::IoRuntime rt(4, 4);
    struct Hop {
        Runtime& rt;
        bool await_ready() const noexcept { return false; }
        // The pool may run h before this call returns, so nothing of the awaiter is touched after
        // the post.
        void await_suspend(std::coroutine_handle<> h) { rt.post_blocking([h] { h.resume(); }); }
        void await_resume() const noexcept {}
    };
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so `child`
    // must outlive the tasks made from it; the joins below see to that.
    auto child = [&](int i) -> Task<int> {
        auto same = [i] { return i; };
        switch (i % 5) {
            case 0: co_return i;
            case 1: co_return co_await rt.blocking(std::move(same));
            case 2: co_await rt.sleep(std::chrono::milliseconds(0)); co_return i;
            case 3: co_await Hop{rt}; co_return i;
            default: co_return co_await nested(i);
        }
    };
    constexpr int kTasks = 20'000;
    std::atomic<int> resumed{0};
    auto caller = [&]() -> Task<long long> {
        long long sum = 0;
        for (int i = 0; i < kTasks; ++i) {
            sum += co_await child(i);
            resumed.fetch_add(1, std::memory_order_relaxed);
        }
        co_return sum;
    };
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<long long> sums(kCallers, -1);
    for (int k = 0; k < kCallers; ++k)
        callers.emplace_back([&, k] { sums[k] = sync_wait(caller()); });
    for (auto& t : callers) t.join();
    for (auto s : sums) EXPECT_EQ(s, static_cast<long long>(kTasks) * (kTasks - 1) / 2);
    // A caller resumed twice for one child would push this past 4 * 20000 = 80000, even if its sum
    // looked right.
    EXPECT_EQ(resumed.load(), kCallers * kTasks);
}

TEST(Task, SpawnRunsDetached) {
    http::IoRuntime rt(2, 1);
    std::atomic<int> hits{0};
    auto job = [&]() -> Task<void> {
        co_await rt.sleep(std::chrono::milliseconds(1));
        hits.fetch_add(1);
    };
    for (int i = 0; i < 10; ++i) test::spawn(rt, job());
    // Detached tasks leave nothing to join, so this polls the counter, for about a second at most.
    for (int i = 0; i < 500 && hits.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(hits.load(), 10);
}

}  // namespace
}  // namespace pagelark
