#pragma once
// The study log: minutes per user, day and subject, and its statistics.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::study {

struct LogIn {
    static constexpr std::string_view kTypeName = "LogIn";
    std::string subject;
    std::int64_t minutes = 0;
    std::optional<std::string> day;
};

PAGELARK_RECORD(LogIn, subject, minutes, day)

struct StudyStatsQuery {
    std::optional<std::int64_t> days;
};
PAGELARK_RECORD(StudyStatsQuery, days)

// Answers (written with the general writer: members in ascending key order).
struct LogOut {
    std::string day;
    std::int64_t day_minutes = 0;
    std::string subject;
    std::int64_t subject_minutes = 0;
};
PAGELARK_RECORD(LogOut, day, day_minutes, subject, subject_minutes)

struct DayMinutes {
    std::string day;
    std::int64_t minutes = 0;
};
PAGELARK_RECORD(DayMinutes, day, minutes)

// One stored log, as read and as answered.
struct StudyRecord {
    std::string day;
    std::int64_t minutes = 0;
    std::string subject;
};
PAGELARK_RECORD(StudyRecord, day, minutes, subject)

struct StudyStats {
    std::optional<DayMinutes> best;
    std::vector<DayMinutes> days;
    std::vector<StudyRecord> records;
    std::int64_t streak = 0;
    std::int64_t today_minutes = 0;
    std::int64_t total_minutes = 0;
};
PAGELARK_RECORD(StudyStats, best, days, records, streak, today_minutes, total_minutes)

// Exactly "YYYY-MM-DD" and a calendar date.
std::optional<std::chrono::year_month_day> parse_study_day(std::string_view text);

// The current run of days with at least one minute, from today (or from
// yesterday when today has none), within the day totals given.
std::int64_t study_streak(const std::map<std::string, std::int64_t, std::less<>>& totals,
                          std::chrono::year_month_day today);

Task<LogOut> log_study_minutes(Process& state, CallerId caller, LogIn in);
Task<StudyStats> get_study_stats(Process& state, CallerId caller, StudyStatsQuery query);

}  // namespace pagelark::services::study
