#pragma once
// The study log: minutes per user, day and subject, and its statistics.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::study {

struct LogIn {
    static constexpr std::string_view kTypeName = "LogIn";
    std::string subject;
    std::int64_t minutes = 0;
    std::optional<std::string> day;
    template <class R>
    void fields(R& r) {
        r("subject", subject);
        r("minutes", minutes);
        r("day", day);
    }
};

struct StudyStatsQuery {
    std::optional<std::int64_t> days;
    template <class R>
    void fields(R& r) {
        r("days", days);
    }
};

// Exactly "YYYY-MM-DD" and a calendar date.
std::optional<std::chrono::year_month_day> parse_study_day(std::string_view text);

// The current run of days with at least one minute, from today (or from
// yesterday when today has none), within the day totals given.
std::int64_t study_streak(const std::map<std::string, std::int64_t, std::less<>>& totals,
                          std::chrono::year_month_day today);

// Compact JSON answers (members in ascending key order).
Task<std::string> log_study_minutes(AppState& state, std::int64_t user_id, LogIn in);
Task<std::string> get_study_stats(AppState& state, std::int64_t user_id, StudyStatsQuery query);

}  // namespace pagelark::services::study
