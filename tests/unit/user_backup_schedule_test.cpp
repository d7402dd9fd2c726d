// When the daily automatic backup of a row is due, on a fixed clock.
#include <gtest/gtest.h>

#include "services/user_backup/user_backup_run.hpp"

namespace pagelark::services::user_backup {
namespace {

// Month and year are fixed to match the clock built in the test, so a case differs only by day and
// time.
db::DateTime at(int day, int hour, int minute = 0) { return db::DateTime{2024, 5, day, hour, minute, 0, 0}; }

TEST(UserBackupSchedule, DueDecisions) {
    struct Case {
        std::string name;
        int now_hour, now_minute;
        std::int64_t hour;
        std::optional<db::DateTime> last_success;
        std::optional<std::string> status;
        std::optional<db::DateTime> last_run;
        bool due;
    };
    // The clock is on 6 May. A success blocks only its own calendar day: one at 23:59 on the 5th
    // leaves 10:00 on the 6th due. A failure blocks for a full hour: at 10:00 one from 9:01 still
    // holds the row back, one from 9:00 does not. A last run later than the clock also counts as
    // too recent.
    std::vector<Case> cases{
        {"never ran, hour reached", 3, 0, 3, {}, {}, {}, true},
        {"before the hour", 2, 59, 3, {}, {}, {}, false},
        {"hour 0 from midnight", 0, 0, 0, {}, {}, {}, true},
        {"hour 23 late in the day", 23, 30, 23, {}, {}, {}, true},
        {"hour 23 not yet", 22, 59, 23, {}, {}, {}, false},
        {"succeeded today", 10, 0, 3, at(6, 3), std::string("success"), at(6, 3), false},
        {"succeeded yesterday", 10, 0, 3, at(5, 23, 59), std::string("success"), at(5, 23, 59), true},
        {"failed 59 minutes ago", 10, 0, 3, {}, std::string("failed"), at(6, 9, 1), false},
        {"failed an hour ago", 10, 0, 3, {}, std::string("failed"), at(6, 9, 0), true},
        {"failed run in the future", 10, 0, 3, {}, std::string("failed"), at(6, 11), false},
        {"failed after yesterday's success", 10, 0, 3, at(5, 3), std::string("failed"), at(6, 8), true},
    };
    for (const auto& c : cases) {
        UserBackupConfig row;
        row.last_success_at = c.last_success;
        row.last_status = c.status;
        row.last_run_at = c.last_run;
        // The hour is passed beside the row, not stored in it, so the row carries nothing but the
        // history.
        WallTime now = make_wall_time(2024, 5, 6, static_cast<unsigned>(c.now_hour), static_cast<unsigned>(c.now_minute));
        EXPECT_EQ(user_backup_due(row, now, c.hour), c.due) << c.name;
    }
}

}  // namespace
}  // namespace pagelark::services::user_backup
