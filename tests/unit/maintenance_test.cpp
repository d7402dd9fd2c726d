/*
 * Tests the gate that reports a restore while a marker exists in the backups folder, and the
 * start-up clean-up that deletes left-over markers. The fixture gives each test a temporary folder
 * and two hand-set clocks. The steady one decides when a stored answer is too old to reuse, the
 * wall clock how old the lock file is. Most tests place markers, ask the gate, change the disk or
 * the time, and ask again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/backup/maintenance.hpp"

namespace pagelark::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MaintenanceGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's folders.
        data_dir_ = fs::temp_directory_path() / ("pagelark-maint-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(data_dir_ / "backups");
    }
    void TearDown() override {
        // With an error code a failed removal does not throw out of the tear-down.
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
    }

    // The lambdas read the fixture's members at each call, so advance() also affects gates that
    // already exist. Such a gate must not outlive the fixture.
    MaintenanceGate make_gate() {
        return MaintenanceGate(
            data_dir_, [this] { return steady_; }, [this] { return wall_; });
    }

    fs::path backups() const { return data_dir_ / "backups"; }
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    // Moves only the steady clock and accepts negative steps; the wall clock stays put, so lock
    // ages do not change.
    void advance(std::chrono::steady_clock::duration d) { steady_ += d; }

    fs::path data_dir_;
    // Starting well above zero leaves room to step the clock back.
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
    std::chrono::system_clock::time_point wall_ =
        std::chrono::sys_days{std::chrono::year{2024} / 5 / 17} + 9h + 30min;
};

TEST_F(MaintenanceGateTest, MarkerPathsLiveInTheBackupsFolder) {
    auto gate = create_maintenance_gate(data_dir_);
    EXPECT_EQ(gate.in_progress_path(), backups() / ".restore-in-progress");
    EXPECT_EQ(gate.pending_restart_path(), backups() / ".restore-pending-restart");
    EXPECT_EQ(gate.lock_path(), backups() / ".lock");
}

// A gate that began with a stored "open" stamped at creation would overlook this marker for its
// first half second.
TEST_F(MaintenanceGateTest, NewGateProbesOnItsFirstQuestion) {
    touch(backups() / ".restore-in-progress");
    auto gate = make_gate();
    // No time has passed on the pinned clock since creation.
    EXPECT_TRUE(gate.is_restore_in_progress());
}

TEST_F(MaintenanceGateTest, AnswerIsReusedForHalfASecond) {
    auto gate = make_gate();
    EXPECT_FALSE(gate.is_restore_in_progress());

    touch(backups() / ".restore-in-progress");
    advance(499ms);
    EXPECT_FALSE(gate.is_restore_in_progress()) << "within 500 ms the disk is not asked again";
    // The limit is inclusive: at exactly 500 ms the disk is asked again. That probe starts a new
    // period, so below the old answer holds at 300 ms and is dropped at 300 + 200 = 500 ms.
    advance(1ms);
    EXPECT_TRUE(gate.is_restore_in_progress());

    fs::remove(backups() / ".restore-in-progress");
    advance(300ms);
    EXPECT_TRUE(gate.is_restore_in_progress());
    advance(200ms);
    EXPECT_FALSE(gate.is_restore_in_progress());
}

TEST_F(MaintenanceGateTest, ClockGoingBackKeepsTheStoredAnswer) {
    auto gate = make_gate();
    touch(backups() / ".restore-pending-restart");
    EXPECT_TRUE(gate.is_restore_in_progress());
    fs::remove(backups() / ".restore-pending-restart");
    advance(-5s);
    // The stored answer is now -5 s old, which is less than 500 ms, so it is reused although the
    // marker is gone.
    EXPECT_TRUE(gate.is_restore_in_progress());
    // This lands exactly 500 ms after the first probe.
    advance(5s + 500ms);
    EXPECT_FALSE(gate.is_restore_in_progress());
}

TEST_F(MaintenanceGateTest, EitherMarkerOfAnyKindClosesTheGate) {
    struct Case {
        const char* name;
        bool as_directory;
    };
    const std::vector<Case> cases = {
        {".restore-in-progress", false},
        {".restore-pending-restart", false},
        {".restore-in-progress", true},
        {".restore-pending-restart", true},
        {".lock", false},  // the lock file alone does not close it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.as_directory ? " (directory)" : " (file)"));
        auto p = backups() / c.name;
        if (c.as_directory) fs::create_directory(p); else touch(p);
        // A new gate for each row keeps the answer stored for the previous row out of this one.
        auto gate = make_gate();
        EXPECT_EQ(gate.is_restore_in_progress(), std::string(c.name) != ".lock");
        fs::remove_all(p);
    }
}

TEST_F(MaintenanceGateTest, MissingDataDirectoryCountsAsOpen) {
    MaintenanceGate gate(data_dir_ / "nowhere", [this] { return steady_; }, [this] { return wall_; });
    EXPECT_FALSE(gate.is_restore_in_progress());
    clear_stale_restore_markers(gate);  // nothing to delete, nothing thrown
}

TEST_F(MaintenanceGateTest, ConcurrentQuestionsAllSeeTheMarker) {
    touch(backups() / ".restore-in-progress");
    // The marker stays for the whole test, so a stored and a fresh answer must both be true. One
    // thread seeing a half-written answer would make the count fall short of 16,000.
    MaintenanceGate gate(data_dir_);  // real clocks
    std::vector<std::thread> threads;
    std::atomic<int> closed{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (gate.is_restore_in_progress()) closed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(closed.load(), 8 * 2000);
}

// Start-up clean-up: the in-progress marker survives only a lock modified
// within the last 1800 s.
TEST_F(MaintenanceGateTest, StaleInProgressMarkerDependsOnLockAge) {
    struct Case {
        const char* label;
        std::optional<std::chrono::seconds> lock_age;  // none: no lock file
        bool marker_stays;
    };
    // The marker stays for ages from 0 s up to but not including 1800 s. A lock dated in the
    // future has a negative age and does not protect it.
    const std::vector<Case> cases = {
        {"no lock file", std::nullopt, false},
        {"lock modified 10 min ago", 600s, true},
        {"lock modified just now", 0s, true},
        {"lock modified 1799 s ago", 1799s, true},
        {"lock modified exactly 1800 s ago", 1800s, false},
        {"lock modified 31 min ago", 1860s, false},
        {"lock modified in the future", -60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto marker = backups() / ".restore-in-progress";
        auto lock = backups() / ".lock";
        touch(marker);
        if (c.lock_age) {
            touch(lock);
            // File times use their own clock, so the wall time is converted first. Because wall_
            // is pinned, the 1799 s and 1800 s rows hit the limit exactly however slowly the test
            // runs.
            fs::last_write_time(lock, std::chrono::file_clock::from_sys(wall_ - *c.lock_age));
        }
        auto gate = make_gate();
        clear_stale_restore_markers(gate);
        EXPECT_EQ(fs::exists(marker), c.marker_stays);
        EXPECT_TRUE(!c.lock_age || fs::exists(lock)) << "the lock file is never deleted";
        std::error_code ec;
        // Either file may already be gone; the error code keeps that from throwing, and the next
        // row starts with an empty folder.
        fs::remove(marker, ec);
        fs::remove(lock, ec);
    }
}

TEST_F(MaintenanceGateTest, PendingRestartFileIsAlwaysDeleted) {
    auto pending = backups() / ".restore-pending-restart";
    touch(pending);
    touch(backups() / ".lock");
    // A lock only 10 s old would protect an in-progress marker, but it does not save this one.
    fs::last_write_time(backups() / ".lock", std::chrono::file_clock::from_sys(wall_ - 10s));
    auto gate = make_gate();
    clear_stale_restore_markers(gate);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(gate.is_restore_in_progress());
}

TEST_F(MaintenanceGateTest, PendingRestartDirectoryStaysAndKeepsTheGateClosed) {
    auto pending = backups() / ".restore-pending-restart";
    fs::create_directory(pending);
    // There is no lock here, so a plain file of this name would be deleted; being a directory is
    // what keeps it.
    fs::create_directory(backups() / ".restore-in-progress");
    auto gate = make_gate();
    clear_stale_restore_markers(gate);
    EXPECT_TRUE(fs::is_directory(pending));
    EXPECT_TRUE(fs::is_directory(backups() / ".restore-in-progress")) << "only files are deleted";
    EXPECT_TRUE(gate.is_restore_in_progress());
}

TEST_F(MaintenanceGateTest, NoMarkersChangesNothing) {
    auto gate = make_gate();
    clear_stale_restore_markers(gate);
    // An empty folder also shows that neither the gate nor the clean-up leaves a file of its own,
    // such as the lock.
    EXPECT_TRUE(fs::is_empty(backups()));
    EXPECT_FALSE(gate.is_restore_in_progress());
}

}  // namespace
}  // namespace pagelark::services
