#pragma once
// The writing statistics: words per day, the notes of one day and the
// insights over all of a user's notes. Answers are compact JSON text with
// object members in ascending key order.
#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::writing_stats {

struct WritingStatsQuery {
    std::optional<std::int64_t> days;
    template <class R>
    void fields(R& r) {
        r("days", days);
    }
};

struct WritingDayQuery {
    std::optional<std::string> date;
    template <class R>
    void fields(R& r) {
        r("date", date);
    }
};

struct WritingInsightsQuery {
    std::optional<std::int64_t> days;
    template <class R>
    void fields(R& r) {
        r("days", days);
    }
};

Task<std::string> get_writing_stats(AppState& state, std::int64_t user_id, WritingStatsQuery query);
// 400 "日期不合法" for a date that is not "YYYY-MM-DD".
Task<std::string> get_writing_day(AppState& state, std::int64_t user_id, WritingDayQuery query);
// 422 "days 需在 30~366 之间" outside that range (before any query).
Task<std::string> compute_writing_insights(AppState& state, std::int64_t user_id, std::int64_t days);

}  // namespace pagelark::services::writing_stats
