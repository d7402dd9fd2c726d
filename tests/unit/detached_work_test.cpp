#include "core/detached_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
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

    EXPECT_TRUE(work.start("visits", a, held()));
    EXPECT_TRUE(work.start("visits", a, held()));
    EXPECT_FALSE(work.start("visits", a, held())) << "past the owner's bound";
    EXPECT_FALSE(work.start("visits", a, held()));
    EXPECT_TRUE(work.start("visits", b, held())) << "another owner has its own share";
    EXPECT_TRUE(work.start("visits", user, held()));
    EXPECT_TRUE(work.start("visits", user, held()));
    EXPECT_FALSE(work.start("reports", OwnerKey::of_user(8), held())) << "past the bound over all";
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
    EXPECT_TRUE(work.start("visits", a, fails()));
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
    EXPECT_TRUE(work.start("visits", a, held()));
    EXPECT_TRUE(work.start("visits", a, held()));
    ASSERT_TRUE(eventually([&] { return work.running() == 0; }));
    EXPECT_EQ(work.dropped(), 3u);
}

// Work started detached keeps the owner of whoever started it, after that
// one's frame is gone: spawned, and read ahead.
TEST_F(DetachedWorkTest, SpawnedAndReadAheadTasksKeepTheirStartersOwner) {
    const auto owner = OwnerKey::of_user(42);
    {
        Task<void> t = held();
        rt_.spawn(std::move(t), owner);
    }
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

}  // namespace
}  // namespace pagelark
