// The waiting primitives: the semaphore, its leases, the event, what an
// ended wait leaves behind (nothing), the keyed map and the keyed semaphore.
// Several cases free a waiter's coroutine while its awaiter is still being
// set up; they are meant for the sanitizer build, where any read of the
// awaiter after that shows as a use after free.
#include "core/semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "core/fair_share.hpp"
#include "core/in_flight.hpp"
#include "core/keyed_map.hpp"
#include "core/keyed_semaphore.hpp"
#include "http/io_runtime.hpp"
#include "support/spawn.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
}

// Real I/O threads, and a hook that runs inside a timed wait's
// await_suspend, after the waiter is queued (where it arms its timer): what
// the hook does happens before await_suspend returns. Keeps the last timer
// armed.
class HookedRuntime final : public Runtime {
public:
    explicit HookedRuntime(Runtime& inner) : inner_(inner) {}
    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    void post_blocking(std::function<void()> fn) override { inner_.post_blocking(std::move(fn)); }
    TimerPtr post_after(Clock::duration d, std::function<void()> fn) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_);
            hook = std::exchange(hook_, {});
        }
        if (hook) hook();
        auto timer = inner_.post_after(d, std::move(fn));
        std::lock_guard lock(m_);
        last_timer_ = timer;
        return timer;
    }
    std::size_t home() const override { return inner_.home(); }
    void post_to(std::size_t home, std::function<void()> fn) override { inner_.post_to(home, std::move(fn)); }
    void on_next_timer(std::function<void()> hook) {
        std::lock_guard lock(m_);
        hook_ = std::move(hook);
    }
    TimerPtr last_timer() {
        std::lock_guard lock(m_);
        return last_timer_;
    }

private:
    Runtime& inner_;
    std::mutex m_;
    std::function<void()> hook_;
    TimerPtr last_timer_;
};

// Sets `flag` when the coroutine frame that holds it goes.
struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
};

// Starts `task` on this thread (not an I/O thread, so that its resumption
// goes to an I/O thread while this one is still inside await_suspend).
void start_here(Task<void> task) {
    start_detached(std::move(task), [](std::exception_ptr e) { EXPECT_FALSE(e); });
}

TEST(Semaphore, WaitersFreedBeforeTheirAwaitSuspendReturns) {
    http::IoRuntime io(2, 1);
    HookedRuntime rt(io);
    struct Case {
        const char* name;
        // Waits (timed) in a coroutine; `wake` releases what it waits for.
        std::function<Task<void>(std::atomic<bool>& ended, bool& got)> wait;
        std::function<void()> wake;
        // The keyed forms wait inside a Task of their own: its caller goes on
        // only once the awaiter's await_suspend has returned (the task's
        // hand-back), so the hook cannot wait for the caller's end there.
        bool inside_task = false;
    };
    Semaphore sem(1);
    SemaphoreLease held;
    Event event;
    Event once(Event::Reset::Auto);
    KeyedSemaphore<int> keyed(1, 1);
    KeyedSemaphore<int>::Lease key_held;  // the key's one unit
    KeyedSemaphore<int>::Lease total_held;  // the total's one unit, of another key
    std::vector<Case> cases = {
        {"semaphore",
         [&](std::atomic<bool>& ended, bool& got) -> Task<void> {
             SetOnExit on_exit{ended};
             got = static_cast<bool>(co_await sem.acquire_for(rt, 10s));
         },
         [&] { held.release(); }},
        {"event",
         [&](std::atomic<bool>& ended, bool& got) -> Task<void> {
             SetOnExit on_exit{ended};
             got = co_await event.wait_for(rt, 10s);
         },
         [&] { event.set(); }},
        {"auto-reset event",
         [&](std::atomic<bool>& ended, bool& got) -> Task<void> {
             SetOnExit on_exit{ended};
             got = co_await once.wait_for(rt, 10s);
         },
         [&] { once.set(); }},
        {"keyed, the key's share",
         [&](std::atomic<bool>& ended, bool& got) -> Task<void> {
             SetOnExit on_exit{ended};
             got = static_cast<bool>(co_await keyed.acquire_for(rt, 7, 10s));
         },
         [&] { key_held = {}; },
         true},
        {"keyed, the total",
         [&](std::atomic<bool>& ended, bool& got) -> Task<void> {
             SetOnExit on_exit{ended};
             got = static_cast<bool>(co_await keyed.acquire_for(rt, 8, 10s));
         },
         [&] { total_held = {}; },
         true},
    };
    for (int round = 0; round < 20; ++round) {
        held = sem.try_acquire();
        event.reset();
        key_held = keyed.try_acquire(7).lease;
        ASSERT_TRUE(held && key_held);
        for (auto& c : cases) {
            if (std::string(c.name) == "keyed, the total") total_held = keyed.try_acquire(9).lease;
            std::atomic<bool> ended{false};
            bool got = false;
            rt.on_next_timer([&] {
                // The wake runs on another thread, the coroutine resumes on
                // an I/O thread and its frame goes, all before the awaiter's
                // await_suspend returns.
                std::thread(c.wake).join();
                if (c.inside_task) {
                    // Time for the woken task to run to its end on an I/O thread.
                    std::this_thread::sleep_for(20ms);
                    return;
                }
                ASSERT_TRUE(eventually([&] { return ended.load(); })) << c.name;
                std::this_thread::sleep_for(5ms);  // the frame is freed just after
            });
            start_here(c.wait(ended, got));
            ASSERT_TRUE(eventually([&] { return ended.load(); })) << c.name;
            EXPECT_TRUE(got) << c.name;
        }
    }
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(keyed.keys(), 0u);
    io.shutdown();
}

// Acquires and releases from coroutines on every I/O thread and leases
// dropped on threads of their own: never more holders than units, and
// every waiter gets through.
TEST(Semaphore, HoldersAcrossThreads) {
    http::IoRuntime rt(4, 1);
    constexpr int kUnits = 3;
    constexpr int kWorkers = 24;
    constexpr int kRounds = 200;
    Semaphore sem(kUnits);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::mutex dropped_m;
    std::vector<std::thread> droppers;
    for (int w = 0; w < kWorkers; ++w) {
        test::spawn(rt, [](Runtime& rt, Semaphore& sem, std::atomic<int>& holding, std::atomic<int>& most,
                    std::atomic<int>& finished, std::mutex& dm, std::vector<std::thread>& droppers,
                    int w) -> Task<void> {
            for (int i = 0; i < kRounds; ++i) {
                auto lease = co_await sem.acquire(rt);
                int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --holding;
                if ((i + w) % 50 == 0) {
                    // Given back on another thread.
                    std::lock_guard lock(dm);
                    droppers.emplace_back([l = std::move(lease)]() mutable { l.release(); });
                }
            }
            ++finished;
        }(rt, sem, holding, most, finished, dropped_m, droppers, w));
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == kWorkers; }, 30s));
    {
        std::lock_guard lock(dropped_m);
        for (auto& t : droppers) t.join();
    }
    EXPECT_LE(most.load(), kUnits);
    EXPECT_EQ(sem.in_use(), 0);
    EXPECT_EQ(sem.waiting(), 0u);
    rt.shutdown();
}

// Each round a waiter's limit runs out about when the holder lets go: it
// gets the unit or it does not, is resumed once either way, and leaves no
// trace in the queue.
TEST(Semaphore, TimeOutsRacingReleases) {
    http::IoRuntime rt(3, 1);
    Semaphore sem(1);
    constexpr int kRounds = 300;
    std::atomic<int> resumed{0};
    std::atomic<int> granted{0};
    for (int i = 0; i < kRounds; ++i) {
        auto held = sem.try_acquire();
        ASSERT_TRUE(held);
        test::spawn(rt, [](Runtime& rt, Semaphore& sem, std::atomic<int>& resumed, std::atomic<int>& granted,
                    int i) -> Task<void> {
            auto lease = co_await sem.acquire_for(rt, std::chrono::microseconds(200 + 10 * (i % 40)));
            if (lease) ++granted;
            ++resumed;
        }(rt, sem, resumed, granted, i));
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 13 * (i % 37)));
        std::thread([l = std::move(held)]() mutable { l.release(); }).join();
        ASSERT_TRUE(eventually([&] { return resumed.load() == i + 1; })) << i;
        ASSERT_TRUE(eventually([&] { return sem.in_use() == 0; })) << i;
    }
    EXPECT_EQ(sem.waiting(), 0u);
    // Both outcomes happened: the race was real.
    EXPECT_GT(granted.load(), 0);
    EXPECT_LT(granted.load(), kRounds);
    rt.shutdown();
}

// Records who got in, in order.
struct Arrivals {
    std::mutex m;
    std::vector<int> order;
    std::vector<SemaphoreLease> leases;
    void add(int who, SemaphoreLease lease) {
        std::lock_guard lock(m);
        order.push_back(lease ? who : -who - 1);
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
    void drop(std::size_t i) {
        SemaphoreLease gone;
        std::lock_guard lock(m);
        gone = std::move(leases.at(i));
    }
};

// (g++ 12 miscompiles co_await inside a conditional expression.)
Task<void> ask(Runtime& rt, Semaphore& sem, Arrivals& seen, int who, std::int64_t units,
               std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    SemaphoreLease lease;
    if (limit)
        lease = co_await sem.acquire_for(rt, *limit, units);
    else
        lease = co_await sem.acquire(rt, units);
    seen.add(who, std::move(lease));
}

// One I/O thread: the waiters resume in the order they were granted.
TEST(Semaphore, ArrivalOrderAndWeights) {
    http::IoRuntime rt(1, 1);
    Semaphore sem(4);
    Arrivals seen;
    auto first = sem.try_acquire(4);
    ASSERT_TRUE(first);
    // Queued one after the other: 0 wants 3, 1 wants 1, 2 wants 2.
    const std::int64_t wants[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        test::spawn(rt, ask(rt, sem, seen, i, wants[i]));
        ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // Free units do not let a newcomer pass the queue.
    first.shrink_to(2);
    EXPECT_FALSE(sem.try_acquire(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(seen.count(), 0u);  // 0 waits for 3 of the 2 free, and holds back 1
    first.release();
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, 1}));
    EXPECT_EQ(sem.in_use(), 4);
    seen.drop(0);
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.in_use(), 3);

    // More than the capacity is refused at once, not queued.
    test::spawn(rt, ask(rt, sem, seen, 3, 5));
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    EXPECT_EQ(seen.seen().back(), -4);
    seen.drop(1);
    seen.drop(2);
    EXPECT_TRUE(eventually([&] { return sem.in_use() == 0; }));
    rt.shutdown();
}

TEST(Semaphore, TimedOutWaiterLeavesTheQueue) {
    http::IoRuntime rt(1, 1);
    Semaphore sem(2);
    Arrivals seen;
    auto one = sem.try_acquire(1);
    // The head wants both units and gives up; the one behind it wants the
    // free unit and gets it then, without another release.
    test::spawn(rt, ask(rt, sem, seen, 0, 2, 100ms));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    test::spawn(rt, ask(rt, sem, seen, 1, 1, 5000ms));
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{-1, 1}));
    EXPECT_EQ(sem.waiting(), 0u);
    one.release();
    seen.drop(0);
    EXPECT_EQ(sem.in_use(), 0);
    // A limit already past does not queue at all.
    test::spawn(rt, ask(rt, sem, seen, 2, 1, 0ms));
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.seen().back(), 2);
    rt.shutdown();
}

// A capacity cut below what a queued waiter asks for refuses that waiter,
// so it does not hold back the line behind it for ever.
TEST(Semaphore, SmallerCapacityRefusesWaitersItCannotPass) {
    http::IoRuntime rt(1, 1);
    Semaphore sem(4);
    Arrivals seen;
    auto held = sem.try_acquire(4);
    const std::int64_t wants[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        test::spawn(rt, ask(rt, sem, seen, i, wants[i]));
        ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    sem.set_capacity(2);
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{-1}));
    EXPECT_EQ(sem.waiting(), 2u);  // 1 and 2 fit the new capacity, and wait for room
    held.release();
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{-1, 1}));
    seen.drop(0);
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{-1, 1, 2}));
    seen.drop(1);
    EXPECT_EQ(sem.in_use(), 0);

    // A cut that comes after the ask and before it queues: the bound is
    // looked at where the waiter queues, under the queue's lock.
    held = sem.try_acquire(2);
    test::spawn(rt, [](Runtime& rt, Semaphore& sem, Arrivals& seen) -> Task<void> {
        auto asking = sem.acquire(rt, 2);
        sem.set_capacity(1);
        SemaphoreLease lease = co_await asking;
        seen.add(3, std::move(lease));
    }(rt, sem, seen));
    ASSERT_TRUE(eventually([&] { return seen.count() == 4; }));
    EXPECT_EQ(seen.seen().back(), -4);
    EXPECT_EQ(sem.waiting(), 0u);
    held.release();
    EXPECT_EQ(sem.in_use(), 0);
    rt.shutdown();
}

// A stop event (a request's client gone) ends a wait at once, gives its
// place to those behind it, and keeps later waits from queueing at all.
TEST(Semaphore, StopEndsTheWait) {
    http::IoRuntime rt(2, 1);
    Semaphore sem(1);
    Event gone;
    std::atomic<int> refused{0};
    auto held = sem.try_acquire(1);
    auto wait = [&](std::chrono::milliseconds limit) -> Task<void> {
        auto lease = co_await sem.acquire_for(rt, limit, 1, &gone);
        if (!lease) ++refused;
    };
    Arrivals seen;
    test::spawn(rt, wait(10s));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    test::spawn(rt, ask(rt, sem, seen, 0, 1, 10000ms));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
    gone.set();
    ASSERT_TRUE(eventually([&] { return refused.load() == 1; }));
    EXPECT_EQ(sem.waiting(), 1u);
    held.release();
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    EXPECT_EQ(seen.seen(), (std::vector<int>{0}));
    seen.drop(0);
    // Set already: refused without queueing, though units are free.
    test::spawn(rt, wait(10s));
    ASSERT_TRUE(eventually([&] { return refused.load() == 2; }));
    EXPECT_EQ(sem.in_use(), 0);
    // An event waited on with a stop.
    Event never;
    std::atomic<int> ended{0};
    auto wait_event = [&]() -> Task<void> {
        if (!co_await never.wait_for(rt, 10s, &gone)) ++ended;
    };
    test::spawn(rt, wait_event());
    ASSERT_TRUE(eventually([&] { return ended.load() == 1; }));
    EXPECT_EQ(never.waiting(), 0u);
    rt.shutdown();
}

TEST(Semaphore, LeasesGrowShrinkMergeAndMove) {
    http::IoRuntime rt(2, 1);
    Semaphore sem(10);
    Arrivals seen;
    auto lease = sem.try_acquire(4);
    ASSERT_TRUE(lease);
    // A holding that has grown is counted, past the capacity too.
    lease.grow(9);
    EXPECT_EQ(lease.units(), 13);
    EXPECT_EQ(sem.in_use(), 13);
    test::spawn(rt, ask(rt, sem, seen, 0, 1));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    lease.shrink_to(10);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen.count(), 0u);
    lease.shrink_to(9);  // one unit free: the waiter gets it
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    auto more = sem.try_acquire(0);
    EXPECT_TRUE(more);  // no units, still a lease
    lease.merge(std::move(more));
    EXPECT_FALSE(more);
    SemaphoreLease moved = std::move(lease);
    EXPECT_FALSE(lease);
    EXPECT_EQ(moved.units(), 9);
    lease = std::move(moved);
    EXPECT_EQ(sem.in_use(), 10);
    lease = {};
    seen.drop(0);
    EXPECT_EQ(sem.in_use(), 0);
    // A smaller capacity: holders keep theirs, newcomers wait for room.
    auto a = sem.try_acquire(6);
    sem.set_capacity(5);
    EXPECT_FALSE(sem.try_acquire(1));
    a.release();
    EXPECT_TRUE(sem.try_acquire(5));
    rt.shutdown();
}

TEST(Event, ManualAndAutoReset) {
    http::IoRuntime rt(2, 1);
    std::atomic<int> woken{0};
    std::atomic<int> timed_out{0};
    auto waiter = [&](Event& ev, std::chrono::milliseconds limit) -> Task<void> {
        if (co_await ev.wait_for(rt, limit))
            ++woken;
        else
            ++timed_out;
    };

    // Manual: one set wakes everyone, and later waits pass at once.
    Event gate;
    for (int i = 0; i < 3; ++i) test::spawn(rt, waiter(gate, 5000ms));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
    gate.set();
    ASSERT_TRUE(eventually([&] { return woken.load() == 3; }));
    test::spawn(rt, waiter(gate, 5000ms));
    ASSERT_TRUE(eventually([&] { return woken.load() == 4; }));
    gate.reset();
    test::spawn(rt, waiter(gate, 50ms));
    ASSERT_TRUE(eventually([&] { return timed_out.load() == 1; }));
    EXPECT_EQ(gate.waiting(), 0u);

    // Auto: a set wakes one waiter; with none waiting one wake is kept,
    // however many sets came.
    woken = 0;
    timed_out = 0;
    Event signal(Event::Reset::Auto);
    for (int i = 0; i < 2; ++i) test::spawn(rt, waiter(signal, 300ms));
    ASSERT_TRUE(eventually([&] { return signal.waiting() == 2; }));
    signal.set();
    ASSERT_TRUE(eventually([&] { return woken.load() == 1 && timed_out.load() == 1; }));
    EXPECT_FALSE(signal.is_set());
    signal.set();
    signal.set();
    EXPECT_TRUE(signal.is_set());
    test::spawn(rt, waiter(signal, 300ms));
    test::spawn(rt, waiter(signal, 300ms));
    ASSERT_TRUE(eventually([&] { return woken.load() == 2 && timed_out.load() == 2; }));
    EXPECT_EQ(signal.waiting(), 0u);
    rt.shutdown();
}

// Holds everything posted until the test runs it, and the timers armed
// until the test fires them.
class QueuedRuntime final : public Runtime {
public:
    void post(std::function<void()> fn) override { queued_.push_back(std::move(fn)); }
    void post_blocking(std::function<void()> fn) override { queued_.push_back(std::move(fn)); }
    TimerPtr post_after(Clock::duration, std::function<void()> fn) override {
        timers_.push_back(std::make_shared<Timer>(std::move(fn)));
        return timers_.back();
    }
    void run() {
        while (!queued_.empty()) {
            auto fn = std::move(queued_.front());
            queued_.pop_front();
            fn();
        }
    }
    void fire_timers() {
        for (auto& t : std::exchange(timers_, {})) t->fire();
        run();
    }
    // Timers neither cancelled nor fired: each still holds its callback.
    std::size_t armed() const {
        return static_cast<std::size_t>(
            std::count_if(timers_.begin(), timers_.end(), [](const TimerPtr& t) { return t->armed(); }));
    }

private:
    std::deque<std::function<void()>> queued_;
    std::vector<TimerPtr> timers_;
};

// A coroutine frame the test destroys wherever it is suspended, as a task
// that is torn down while it waits (a request whose client left is not: the
// server sets its client-gone event, which ends its waits).
struct OwnedFrame {
    struct promise_type {
        OwnedFrame get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> h;
};

OwnedFrame wait_then_mark(Event& ev, Runtime& rt, bool timed, bool& went_on) {
    if (timed)
        co_await ev.wait_for(rt, 10s);
    else
        co_await ev.wait(rt);
    went_on = true;
}

// A waiter whose coroutine is destroyed leaves the event: nothing resumes
// the freed frame, and a wake-up it did not take up stays for the next one.
TEST(Event, DestroyedWaiterWithdraws) {
    struct Case {
        const char* name;
        Event::Reset reset;
        bool timed;
        // set() before the frame goes: the waiter is granted and its resume
        // still queued.
        bool granted;
    };
    const Case cases[] = {
        {"manual, queued", Event::Reset::Manual, false, false},
        {"manual, granted", Event::Reset::Manual, false, true},
        {"auto, queued", Event::Reset::Auto, false, false},
        {"auto, granted", Event::Reset::Auto, false, true},
        {"auto, timed, queued", Event::Reset::Auto, true, false},
        {"auto, timed, granted", Event::Reset::Auto, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedRuntime rt;
        Event ev(c.reset);
        bool went_on = false;
        OwnedFrame frame = wait_then_mark(ev, rt, c.timed, went_on);
        ASSERT_EQ(ev.waiting(), 1u);
        if (c.granted) ev.set();
        frame.h.destroy();
        EXPECT_EQ(ev.waiting(), 0u);
        if (!c.granted) ev.set();
        rt.run();
        EXPECT_FALSE(went_on);
        EXPECT_TRUE(ev.is_set());
        bool next_went_on = false;
        OwnedFrame next = wait_then_mark(ev, rt, c.timed, next_went_on);
        rt.run();
        EXPECT_TRUE(next_went_on);
        next.h.destroy();
    }
}

// The same for the semaphore: units granted to a destroyed waiter come back,
// and a waiter it held back passes.
TEST(Semaphore, DestroyedWaiterWithdraws) {
    QueuedRuntime rt;
    Semaphore sem(2);
    auto wait_for_units = [](Semaphore& s, Runtime& r, std::int64_t units, bool& got) -> OwnedFrame {
        SemaphoreLease lease = co_await s.acquire(r, units);
        got = static_cast<bool>(lease);
    };

    // Granted: the release hands both units to the waiter, which goes.
    SemaphoreLease held = sem.try_acquire(2);
    bool got = false;
    OwnedFrame granted = wait_for_units(sem, rt, 2, got);
    held.release();
    granted.h.destroy();
    rt.run();
    EXPECT_FALSE(got);
    EXPECT_EQ(sem.in_use(), 0);

    // Queued: a waiter for both units holds back one for a single unit.
    held = sem.try_acquire(1);
    bool big_got = false;
    bool small_got = false;
    OwnedFrame big = wait_for_units(sem, rt, 2, big_got);
    OwnedFrame small = wait_for_units(sem, rt, 1, small_got);
    ASSERT_EQ(sem.waiting(), 2u);
    big.h.destroy();
    rt.run();
    EXPECT_FALSE(big_got);
    EXPECT_TRUE(small_got);
    EXPECT_EQ(sem.waiting(), 0u);
    small.h.destroy();
}

// A drain waits for the last piece of work in flight, however many there
// were, and gives up at its limit.
TEST(InFlight, DrainEndsWithTheLastHold) {
    http::IoRuntime rt(2, 1);
    InFlight work;
    std::atomic<int> drained{0};
    std::atomic<int> gave_up{0};
    auto drain = [&](std::chrono::milliseconds limit) -> Task<void> {
        if (co_await work.drained_for(rt, limit))
            ++drained;
        else
            ++gave_up;
    };
    test::spawn(rt, drain(0ms));  // nothing in flight: at once, even with no time
    ASSERT_TRUE(eventually([&] { return drained.load() == 1; }));

    auto a = work.hold();
    auto b = work.hold();
    InFlight::Hold moved = std::move(b);  // counted once
    EXPECT_EQ(work.count(), 2);
    test::spawn(rt, drain(10s));
    test::spawn(rt, drain(10s));
    ASSERT_TRUE(eventually([&] { return work.waiting() == 2; }));
    a.release();
    a.release();  // a second release counts nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(drained.load(), 1);
    test::spawn(rt, drain(50ms));
    ASSERT_TRUE(eventually([&] { return gave_up.load() == 1; }));
    EXPECT_EQ(work.waiting(), 2u);
    std::thread([h = std::move(moved)]() mutable { h.release(); }).join();
    ASSERT_TRUE(eventually([&] { return drained.load() == 3; }));
    EXPECT_EQ(work.count(), 0);
    EXPECT_EQ(work.waiting(), 0u);
    rt.shutdown();
}

// Whatever ends a timed wait with a stop event (a grant, a withdrawal, its
// limit, its stop, a bound cut below it), the wait lets go of its timer and
// takes its watch off the stop event then, not when the limit would have run
// out.
TEST(Waits, AnEndedWaitLeavesNoTimerAndNoWatch) {
    struct Waits {
        Semaphore sem{1};
        SemaphoreLease sem_held = sem.try_acquire();
        FairShare fair{1};
        FairShare::Owner holder = fair.add_owner(1);
        FairShare::Owner other = fair.add_owner(1);
        FairShareLease fair_held = fair.try_acquire(holder).lease;
        Event event;
        InFlight work;
        InFlight::Hold in_flight = work.hold();
        Event gone;
    };
    enum class Ends { Granted, Withdrawn, TimedOut, Stopped, Refused };
    struct Case {
        const char* name;
        // One wait (10 s, `gone` its stop) that cannot pass yet.
        std::function<OwnedFrame(Waits&, Runtime&, bool& got)> wait;
        Ends ends;
        // What ends it, for Granted and Refused.
        std::function<void(Waits&)> end;
    };
    auto on_semaphore = [](Waits& w, Runtime& rt, bool& got) -> OwnedFrame {
        got = static_cast<bool>(co_await w.sem.acquire_for(rt, 10s, 1, &w.gone));
    };
    auto on_fair_share = [](Waits& w, Runtime& rt, bool& got) -> OwnedFrame {
        got = static_cast<bool>(co_await w.fair.acquire_for(rt, w.other, 10s, 1, &w.gone));
    };
    auto on_event = [](Waits& w, Runtime& rt, bool& got) -> OwnedFrame {
        got = co_await w.event.wait_for(rt, 10s, &w.gone);
    };
    auto on_drain = [](Waits& w, Runtime& rt, bool& got) -> OwnedFrame {
        got = co_await w.work.drained_for(rt, 10s, &w.gone);
    };
    const Case cases[] = {
        {"semaphore, granted", on_semaphore, Ends::Granted, [](Waits& w) { w.sem_held.release(); }},
        {"semaphore, withdrawn", on_semaphore, Ends::Withdrawn, {}},
        {"semaphore, timed out", on_semaphore, Ends::TimedOut, {}},
        {"semaphore, stopped", on_semaphore, Ends::Stopped, {}},
        {"semaphore, capacity cut", on_semaphore, Ends::Refused, [](Waits& w) { w.sem.set_capacity(0); }},
        {"fair share, granted", on_fair_share, Ends::Granted, [](Waits& w) { w.fair_held.release(); }},
        {"fair share, withdrawn", on_fair_share, Ends::Withdrawn, {}},
        {"fair share, stopped", on_fair_share, Ends::Stopped, {}},
        {"fair share, total cut", on_fair_share, Ends::Refused, [](Waits& w) { w.fair.set_total(0); }},
        {"fair share, share cut", on_fair_share, Ends::Refused, [](Waits& w) { w.fair.set_share(w.other, 0); }},
        {"event, set", on_event, Ends::Granted, [](Waits& w) { w.event.set(); }},
        {"event, withdrawn", on_event, Ends::Withdrawn, {}},
        {"drain, drained", on_drain, Ends::Granted, [](Waits& w) { w.in_flight.release(); }},
        {"drain, timed out", on_drain, Ends::TimedOut, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedRuntime rt;
        Waits w;
        bool got = false;
        OwnedFrame frame = c.wait(w, rt, got);
        ASSERT_EQ(rt.armed(), 1u);
        ASSERT_EQ(w.gone.watching(), 1u);
        switch (c.ends) {
            case Ends::Granted:
            case Ends::Refused: c.end(w); break;
            case Ends::Withdrawn: frame.h.destroy(); break;
            case Ends::TimedOut: rt.fire_timers(); break;
            case Ends::Stopped: w.gone.set(); break;
        }
        rt.run();
        EXPECT_EQ(rt.armed(), 0u);
        EXPECT_EQ(w.gone.watching(), 0u);
        EXPECT_EQ(w.sem.waiting() + w.fair.waiting() + w.event.waiting() + w.work.waiting(), 0u);
        if (c.ends != Ends::Withdrawn) {
            EXPECT_TRUE(frame.h.done());
            EXPECT_EQ(got, c.ends == Ends::Granted);
            frame.h.destroy();
        }
    }
}

// The timers of the I/O threads: a cancel, on an I/O thread or any other,
// lets go of the callback and what it holds at once, not when its time comes,
// and it never runs; a wait that ends there cancels its own.
TEST(Waits, IoTimersLetGoOfTheirCallbackWhenCancelled) {
    http::IoRuntime io(2, 1);
    auto held = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    auto elsewhere = io.post_after(200ms, [held, &ran] { ran += 1; });
    auto cancel_here = std::make_shared<std::atomic<bool>>(false);
    io.post([&io, held, &ran, cancel_here] {
        io.post_after(200ms, [held, &ran] { ran += 10; })->cancel();
        *cancel_here = true;
    });
    EXPECT_TRUE(elsewhere->armed());
    std::thread([&] { elsewhere->cancel(); }).join();
    EXPECT_FALSE(elsewhere->armed());
    ASSERT_TRUE(eventually([&] { return cancel_here->load(); }));
    EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
    auto fires = io.post_after(10ms, [&ran] { ran += 100; });
    ASSERT_TRUE(eventually([&] { return ran.load() != 0; }));
    std::this_thread::sleep_for(300ms);  // past the cancelled ones' time
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(fires->armed());

    // A wait granted on the I/O threads, long before its limit.
    HookedRuntime rt(io);
    Semaphore sem(1);
    Event gone;
    auto lease = sem.try_acquire();
    std::atomic<bool> ended{false};
    bool got = false;
    start_here([](Runtime& rt, Semaphore& sem, Event& gone, std::atomic<bool>& ended, bool& got) -> Task<void> {
        SetOnExit on_exit{ended};
        got = static_cast<bool>(co_await sem.acquire_for(rt, 30s, 1, &gone));
    }(rt, sem, gone, ended, got));
    ASSERT_EQ(sem.waiting(), 1u);
    auto timer = rt.last_timer();
    ASSERT_TRUE(timer && timer->armed());
    EXPECT_EQ(gone.watching(), 1u);
    std::thread([l = std::move(lease)]() mutable { l.release(); }).join();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_TRUE(got);
    EXPECT_TRUE(eventually([&] { return !timer->armed(); }));
    EXPECT_EQ(gone.watching(), 0u);
    io.shutdown();
}

// Many waits that name one stop event (the pool's closing event while the
// pool is saturated): each takes its watch off as it ends, so the event holds
// only the waits still queued, and a new wait finds nothing to clear.
TEST(Waits, WatchesOfOneStopEventDoNotPileUp) {
    QueuedRuntime rt;
    Semaphore sem(1);
    Event closing;
    auto take_and_give_back = [](Semaphore& s, Runtime& r, Event& stop, int& through) -> OwnedFrame {
        auto lease = co_await s.acquire_for(r, 30s, 1, &stop);
        if (lease) ++through;
    };
    constexpr int kWaits = 200;
    int through = 0;
    std::vector<OwnedFrame> frames;
    auto held = sem.try_acquire();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kWaits; ++i) frames.push_back(take_and_give_back(sem, rt, closing, through));
        EXPECT_EQ(closing.watching(), static_cast<std::size_t>(kWaits));
        EXPECT_EQ(rt.armed(), static_cast<std::size_t>(kWaits));
        // Each lets the next in as it ends.
        held.release();
        rt.run();
        EXPECT_EQ(through, kWaits * (round + 1));
        EXPECT_EQ(closing.watching(), 0u);
        EXPECT_EQ(rt.armed(), 0u);
        for (auto& f : frames) f.h.destroy();
        frames.clear();
        held = sem.try_acquire();
    }
}

// The map under every keyed share and queue: one entry per key while it is
// held, made once, erased with its last hold (on any thread) and destroyed
// after the map's lock is let go.
TEST(KeyedMap, OneEntryPerKeyWhileHeld) {
    struct Entry {
        int serial = 0;
        std::function<void()> on_destroy;
        ~Entry() {
            if (on_destroy) on_destroy();
        }
    };
    KeyedMap<std::string, Entry> map;
    int made = 0;
    std::size_t keys_when_destroyed = 99;
    auto make = [&] {
        auto e = std::make_shared<Entry>();
        e->serial = ++made;
        // Takes the map's lock: would deadlock were the entry destroyed under it.
        e->on_destroy = [&] { keys_when_destroyed = map.size(); };
        return e;
    };
    auto a = map.take("a", make);
    auto again = map.take(std::string_view("a"), make);
    auto copy = a;  // a copy is the same hold
    EXPECT_EQ(a.get(), again.get());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(map.holds("a"), 2u);
    EXPECT_FALSE(map.take_below("a", 2, make));
    auto third = map.take_below("a", 3, make);
    ASSERT_TRUE(third);
    EXPECT_EQ(map.holds("a"), 3u);
    EXPECT_FALSE(map.find("b"));
    EXPECT_EQ(map.size(), 1u);
    auto found = map.find("a");
    EXPECT_EQ(found.get(), a.get());
    for (auto* ref : {&a, &copy, &again, &found}) ref->reset();
    EXPECT_EQ(map.holds("a"), 1u);
    EXPECT_EQ(keys_when_destroyed, 99u);
    third.reset();
    EXPECT_EQ(keys_when_destroyed, 0u);
    EXPECT_EQ(map.holds("a"), 0u);
    EXPECT_EQ(map.take("a", make)->serial, 2);  // made afresh, and dropped at once

    // Holds of a few keys taken and dropped on many threads: nothing is left.
    std::vector<std::thread> threads;
    std::atomic<int> mismatched{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string key(1, static_cast<char>('a' + (i + t) % 3));
                auto one = map.take(key, [] { return std::make_shared<Entry>(); });
                auto two = map.take(key, [] { return std::make_shared<Entry>(); });
                if (one.get() != two.get()) ++mismatched;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(map.size(), 0u);
}

TEST(KeyedSemaphore, SharesPerKeyAndInAll) {
    http::IoRuntime rt(2, 1);
    KeyedSemaphore<std::string> ks(3, 2);
    struct Case {
        std::string key;
        bool entered, key_full, all_full;
    } cases[] = {
        // The last unit is kept for a key that holds none: "a" may not take
        // it, "b" may.
        {"a", true, false, false},  {"a", true, false, false},  {"a", false, true, true},
        {"b", true, false, false},  {"b", false, false, true},  {"a", false, true, true},
    };
    std::vector<KeyedSemaphore<std::string>::Lease> held;
    for (const auto& c : cases) {
        auto e = ks.try_acquire(c.key);
        EXPECT_EQ(static_cast<bool>(e.lease), c.entered) << c.key;
        EXPECT_EQ(e.key_full, c.key_full) << c.key;
        EXPECT_EQ(e.all_full, c.all_full) << c.key;
        if (e.lease) held.push_back(std::move(e.lease));
    }
    EXPECT_EQ(ks.in_use(), 3);

    // "a" waits on its own share; "c" waits on the total only, and the
    // unit "b" gives back goes to it, not to "a", which holds its share.
    std::mutex m;
    std::vector<std::string> got;
    std::vector<KeyedSemaphore<std::string>::Lease> later;
    auto take = [&](std::string key) -> Task<void> {
        auto lease = co_await ks.acquire(rt, key);
        std::lock_guard lock(m);
        got.push_back(key);
        later.push_back(std::move(lease));
    };
    test::spawn(rt, take("a"));
    std::this_thread::sleep_for(20ms);
    test::spawn(rt, take("c"));
    std::this_thread::sleep_for(20ms);
    held.pop_back();  // b's
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return got.size() == 1;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"c"}));
    held.erase(held.begin());  // one of a's: the last unit, kept for a newcomer
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(got.size(), 1u);
    }
    {
        std::lock_guard lock(m);
        later.clear();  // c's: now "a" may have one of the two free
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return got.size() == 2;
    }));
    EXPECT_EQ(got.back(), "a");
    held.push_back(ks.try_acquire("b").lease);
    ASSERT_TRUE(held.back());

    // Waits that give up leave no key behind.
    std::atomic<int> refused{0};
    auto give_up = [&](std::string key) -> Task<void> {
        if (!co_await ks.acquire_for(rt, key, 50ms)) ++refused;
    };
    test::spawn(rt, give_up("a"));  // its share is full
    test::spawn(rt, give_up("d"));  // the total is full
    ASSERT_TRUE(eventually([&] { return refused.load() == 2; }));
    held.clear();
    {
        std::lock_guard lock(m);
        later.clear();
    }
    EXPECT_EQ(ks.in_use(), 0);
    EXPECT_EQ(ks.keys(), 0u);

    // New limits, read afresh.
    ks.set_limits(1, 1);
    auto one = ks.try_acquire("x");
    EXPECT_TRUE(one.lease);
    auto two = ks.try_acquire("y");
    EXPECT_TRUE(two.all_full);
    EXPECT_FALSE(two.key_full);
    rt.shutdown();
}

}  // namespace
}  // namespace pagelark
