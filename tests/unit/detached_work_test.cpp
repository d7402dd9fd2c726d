#include "core/detached_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ahead.hpp"
#include "http/io_runtime.hpp"
#include "support/log_capture.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

class DetachedWorkTest : public ::testing::Test {
protected:
    // Runs until `open`, noting the owner it reads as it starts.
    Task<void> held() {
        {
            OwnerKey owner = co_await current_owner_key();
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(owner));
        }
        ++started_;
        while (!open_) co_await rt_.sleep(2ms);
        ++finished_;
    }

    // A start from inside a task of `owner`, as a request's handler makes it.
    static Task<bool> start_in(DetachedWork& work, WorkName what, Task<void> task) {
        co_return co_await work.start(SharedBound{what}, std::move(task));
    }
    static bool start_from(DetachedWork& work, WorkName what, OwnerKey owner, Task<void> task) {
        Task<bool> starting = start_in(work, what, std::move(task));
        starting.set_owner(std::move(owner));
        return sync_wait(std::move(starting));
    }

    http::IoRuntime rt_{2, 2};
    std::atomic<bool> open_{false};
    std::atomic<int> started_{0}, finished_{0};
    std::mutex mu_;
    std::vector<OwnerKey> seen_;
};

TEST_F(DetachedWorkTest, BoundsOverAllAndPerOwnerDropsAndCountsTheRestInOneLine) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 5, 2);
    const auto a = OwnerKey::of_address("203.0.113.0/24");
    const auto b = OwnerKey::of_address("198.51.100.0/24");
    const auto user = OwnerKey::of_user(7);

    EXPECT_TRUE(start_from(work, "visits", a, held()));
    EXPECT_TRUE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "visits", a, held())) << "past the owner's bound";
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    EXPECT_TRUE(start_from(work, "visits", b, held())) << "another owner has its own share";
    EXPECT_TRUE(start_from(work, "visits", user, held()));
    EXPECT_TRUE(start_from(work, "visits", user, held()));
    EXPECT_FALSE(start_from(work, "reports", OwnerKey::of_user(8), held())) << "past the bound over all";
    EXPECT_EQ(work.running(), 5u);
    EXPECT_EQ(work.running(a), 2u);
    EXPECT_EQ(work.dropped(), 3u);
    ASSERT_TRUE(eventually([&] { return started_ == 5; }));

    // Each task ran as its owner's, though no one awaited it.
    {
        std::lock_guard lock(mu_);
        std::vector<OwnerKey> owners = seen_;
        std::sort(owners.begin(), owners.end());
        std::vector<OwnerKey> want{a, a, b, user, user};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(owners, want);
    }

    // One line per kind of work in the interval, however many were dropped.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "warning|pagelark_backend::detached_work|dropped 1 visits since the last such line: work nobody awaits "
              "is bounded to 5 running, 2 per owner (1 dropped since the start)");
    EXPECT_NE(lines[1].find("dropped 1 reports since the last such line"), std::string::npos) << lines[1];

    // Places come back as the work ends, failing or not.
    open_ = true;
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
    EXPECT_EQ(finished_, 5);
    EXPECT_EQ(work.running(a), 0u);
    auto fails = []() -> Task<void> { throw std::runtime_error("insert failed"); co_return; };
    EXPECT_TRUE(start_from(work, "visits", a, fails()));
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
    EXPECT_TRUE(start_from(work, "visits", a, held()));
    EXPECT_TRUE(start_from(work, "visits", a, held()));
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
    EXPECT_EQ(work.dropped(), 3u);
}

// The start reads its owner from the task that starts it: work started from
// inside user 7's task is counted against user 7's share and dropped past
// it, whether started at once or by a starter taken there for later. A
// named server job runs as the server's, whoever's task starts it, and a
// start under a bound its caller keeps is never dropped here.
TEST_F(DetachedWorkTest, TheOneStartChargesTheStartingTasksOwnerOrTheNamedServerJob) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 8, 2);
    const auto user = OwnerKey::of_user(7);
    const ServerJob sweeper = ServerJobKey::at_start_up().job("sweeper");
    auto from_user = [&]() -> Task<std::vector<bool>> {
        std::vector<bool> got;
        for (int i = 0; i < 3; ++i) got.push_back(co_await work.start(SharedBound{"visits"}, held()));
        const auto later = co_await work.starter(SharedBound{"visits"});
        EXPECT_EQ(later.owner(), user);
        got.push_back(later(held()));
        got.push_back(work.start(sweeper, SharedBound{"visits"}, held()));
        got.push_back(work.start(sweeper, OwnBound{"one a test"}, held()));
        got.push_back(co_await work.start(OwnBound{"one a test"}, held()));
        co_return got;
    };
    Task<std::vector<bool>> served = from_user();
    served.set_owner(user);
    const auto got = sync_wait(std::move(served));
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, false, true, true, true}));
    EXPECT_EQ(work.running(user), 2u) << "past user 7's share, not the server's";
    EXPECT_EQ(work.running(OwnerKey::server()), 1u);
    EXPECT_EQ(work.running(), 3u) << "only the shared bound's starts are counted in it";
    EXPECT_EQ(work.dropped(), 2u);
    EXPECT_EQ(work.running(sweeper), 2u);
    ASSERT_TRUE(eventually([&] { return started_ == 5; }));
    {
        std::lock_guard lock(mu_);
        std::vector<OwnerKey> owners = seen_;
        std::sort(owners.begin(), owners.end());
        std::vector<OwnerKey> want{user, user, user, OwnerKey::server(), OwnerKey::server()};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(owners, want);
    }
    EXPECT_EQ(log.lines().size(), 1u);
    open_ = true;
    ASSERT_TRUE(eventually([&] { return work.running() == 0 && work.running(sweeper) == 0; }));
    EXPECT_EQ(finished_, 5);
}

// Drops held back within a kind's interval are written once it is over,
// though no later drop of that kind comes: a flood's last drops are said.
TEST_F(DetachedWorkTest, DropsHeldBackAreWrittenOnceTheIntervalIsOverWithoutALaterDrop) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 1, 1, 300ms);
    const auto a = OwnerKey::of_address("203.0.113.0/24");
    ASSERT_TRUE(start_from(work, "visits", a, held()));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "reports", a, held()));
    ASSERT_EQ(log.lines().size(), 2u) << "the first of each kind at once";

    auto lines_become = [&](std::size_t n) {
        for (int i = 0; i < 1000 && log.lines().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return log.lines().size();
    };
    ASSERT_EQ(lines_become(3), 3u) << "the held drops are written without a later drop";
    EXPECT_EQ(log.lines()[2],
              "warning|pagelark_backend::detached_work|dropped 3 visits since the last such line: work nobody awaits "
              "is bounded to 1 running, 1 per owner (5 dropped since the start)");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.lines().size(), 3u) << "nothing held, nothing said";

    // Within the interval of that line a drop is held again, then written.
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    const auto now_lines = log.lines().size();
    ASSERT_EQ(lines_become(now_lines + 1), now_lines + 1);
    EXPECT_NE(log.lines().back().find("dropped "), std::string::npos);
    EXPECT_NE(log.lines().back().find(" visits since the last such line"), std::string::npos);
    EXPECT_NE(log.lines().back().find("(7 dropped since the start)"), std::string::npos) << log.lines().back();
    open_ = true;
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
}

// A drop that comes once the interval is over but before its timer has run
// (the I/O threads busy) is counted in the timer's line: one line for the
// interval, with the whole count.
TEST_F(DetachedWorkTest, ADropAtTheEndOfAnIntervalIsCountedInItsOneLine) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 1, 1, 300ms);
    const auto a = OwnerKey::of_address("203.0.113.0/24");
    ASSERT_TRUE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    ASSERT_EQ(log.lines().size(), 1u) << "the first at once, the second held for the timer";

    // Both I/O threads held, so the timer cannot run when its time comes.
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    for (std::size_t home = 0; home < 2; ++home)
        rt_.post_to(home, [&] {
            ++holding;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    ASSERT_TRUE(eventually([&] { return holding == 2; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    EXPECT_FALSE(start_from(work, "visits", a, held()));
    release = true;

    for (int i = 0; i < 300 && log.lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << (lines.size() > 2 ? lines[2] : "");
    EXPECT_EQ(lines[1],
              "warning|pagelark_backend::detached_work|dropped 3 visits since the last such line: work nobody awaits "
              "is bounded to 1 running, 1 per owner (4 dropped since the start)");
    open_ = true;
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
}

// Work started detached keeps the owner of whoever started it, after that
// one's frame is gone: started, and read ahead.
TEST_F(DetachedWorkTest, StartedAndReadAheadTasksKeepTheirStartersOwner) {
    const auto owner = OwnerKey::of_user(42);
    ASSERT_TRUE(start_from(rt_.detached_work(), "kept", owner, held()));
    auto read = []() -> Task<OwnerKey> { co_return co_await current_owner_key(); };
    std::optional<Ahead<OwnerKey>> ahead;
    ahead.emplace(rt_, read(), OwnerKey::of_address("192.0.2.0/24"));
    auto got = sync_wait([&]() -> Task<OwnerKey> { co_return co_await *ahead; }());
    EXPECT_EQ(got, OwnerKey::of_address("192.0.2.0/24"));
    ASSERT_TRUE(eventually([&] { return started_ == 1; }));
    open_ = true;
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0], owner);
}

// A caller's own bound with a gate holds what it says: past its count for
// one owner the start is refused, others' starts go on, and the place comes
// back when a task ends, however it ends.
TEST_F(DetachedWorkTest, AnOwnBoundsGateRefusesPastItsCountOfOneOwner) {
    DetachedWork work(rt_, 8, 8);
    const auto gate = std::make_shared<OwnerGate>(2);
    auto own_start = [](DetachedWork& w, std::shared_ptr<OwnerGate> g, Task<void> t) -> Task<bool> {
        const OwnBound bound{"two a user: the gate", std::move(g)};
        co_return co_await w.start(bound, std::move(t));
    };
    auto from = [&](OwnerKey owner, Task<void> t) {
        Task<bool> starting = own_start(work, gate, std::move(t));
        starting.set_owner(std::move(owner));
        return sync_wait(std::move(starting));
    };
    const auto seven = OwnerKey::of_user(7), eight = OwnerKey::of_user(8);
    EXPECT_TRUE(from(seven, held()));
    EXPECT_TRUE(from(seven, held()));
    EXPECT_FALSE(from(seven, held())) << "past user 7's two";
    EXPECT_TRUE(from(eight, held()));
    EXPECT_EQ(gate->running(seven), 2u);
    EXPECT_EQ(work.dropped(), 0u) << "a refusal is the caller's to answer, not a drop";
    ASSERT_TRUE(eventually([&] { return started_ == 3; }));
    open_ = true;
    ASSERT_TRUE(eventually([&] { return gate->running(seven) == 0 && gate->running(eight) == 0; }));
    auto fails = []() -> Task<void> {
        throw std::runtime_error("gone wrong");
        co_return;
    };
    EXPECT_TRUE(from(seven, fails()));
    ASSERT_TRUE(eventually([&] { return work.failed() == 1 && gate->running(seven) == 0; }));
    EXPECT_TRUE(from(seven, held()));
    ASSERT_TRUE(eventually([&] { return finished_ == 4; }));
}

// What a task throws is said: a line for each kind of work, then none of
// that kind until the interval is over, the next one counting those held.
TEST_F(DetachedWorkTest, ATasksFailureIsSaidOnceAnIntervalByItsKind) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 8, 8, 1min);
    auto fails = [](const char* what) -> Task<void> {
        throw std::runtime_error(what);
        co_return;
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(work.start(ServerJobKey::at_start_up().job("sweeper"), OwnBound{"one a test"}, fails("disk full")));
    ASSERT_TRUE(eventually([&] { return work.failed() == 3; }));
    ASSERT_TRUE(start_from(work, "visits", OwnerKey::of_user(3), fails("no connection")));
    ASSERT_TRUE(eventually([&] { return work.failed() == 4; }));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    const std::string said = "error|pagelark_backend::detached_work|";
    EXPECT_EQ(lines[0], said + "sweeper failed: disk full (1 such failures since the last such line)");
    EXPECT_EQ(lines[1], said + "visits failed: no connection (1 such failures since the last such line)");
}

// A start from a task that has no owner is the server's, and says so, once
// an interval however many come.
TEST_F(DetachedWorkTest, AStartFromATaskWithoutAnOwnerIsTheServersWithALine) {
    test::LogCapture log("pagelark_backend::detached_work");
    DetachedWork work(rt_, 8, 8, 1min);
    auto nobodys = [&]() -> Task<void> {
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await work.start(OwnBound{"one a test"}, held()));
    };
    sync_wait(nobodys());
    ASSERT_TRUE(eventually([&] { return started_ == 2; }));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(seen_, (std::vector<OwnerKey>{OwnerKey::server(), OwnerKey::server()}));
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "warning|pagelark_backend::detached_work|work started from a task without an owner is charged "
                        "to the server (1 such starts since the last such line)");
    open_ = true;
    ASSERT_TRUE(eventually([&] { return finished_ == 2; }));
}

// A start posted to a runtime that stops before it runs is freed with the
// runtime, and what the task holds with it.
TEST(DetachedWorkShutdown, AStartThatNeverRunsIsFreedWithTheRuntime) {
    auto rt = std::make_unique<http::IoRuntime>(1, 1);
    rt->shutdown();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> kept = held;
    auto holds = [](std::shared_ptr<int> h) -> Task<void> {
        (void)h;
        co_return;
    };
    EXPECT_TRUE(rt->detached_work().start(ServerJobKey::at_start_up().job("never run"), OwnBound{"one a test"},
                                          holds(std::move(held))));
    rt.reset();
    EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace pagelark
