#pragma once
// Planning previews and digests of the word book: the review forecast, the
// backlog recovery plan, the resume preview, attempt details and the reading
// week. They only read; answers are compact JSON texts in declared order.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::wordbook {

// ---- pure arithmetic

struct ForecastDay {
    std::string day;
    std::int64_t scheduled = 0, new_cards = 0, total = 0;
    bool operator==(const ForecastDay&) const = default;
};
// Day offset 1..7 to (interval >= 1, count) pairs.
using ForecastQueue = std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>>;
std::vector<ForecastDay> simulate_word_forecast(ForecastQueue queue, std::int64_t new_pool, std::int64_t new_limit,
                                                std::chrono::year_month_day today);
// The queue slot of a due group: none outside days 1..7; intervals below 2 count as 1.
std::optional<std::pair<int, std::int64_t>> forecast_slot(std::chrono::year_month_day due,
                                                          std::optional<std::int32_t> interval,
                                                          std::chrono::year_month_day today);

struct TodayShare {
    std::int64_t new_remaining = 0, today_due = 0, today_new = 0;
};
TodayShare today_share(std::int64_t due_total, std::int64_t new_total, std::int64_t introduced_today,
                       std::int64_t minutes, std::int64_t new_limit);

struct PlanDay {
    std::string day;
    std::int64_t due = 0, fresh = 0;
    bool operator==(const PlanDay&) const = default;
};
struct BacklogPlan {
    std::vector<PlanDay> days;
    std::int64_t est_days = 0;
};
BacklogPlan plan_backlog_days(std::int64_t deferred_due, std::int64_t deferred_new, std::int64_t budget,
                              std::int64_t new_limit, std::chrono::year_month_day today);

struct ResumeState {
    std::string_view state;
    std::int64_t overdue_days = 0;
};
// Throws Internal for an overdue due text that is no date.
ResumeState classify_resume(std::string_view due, bool reviewed, std::string_view today);

// "recognize" for flip/ec (and any unknown mode), "spell" for ce, "listen".
std::string_view mode_dimension(std::string_view mode);
std::vector<std::string> dimension_modes(std::string_view dim);

std::string shift_date(std::chrono::year_month_day d, std::int64_t days);

// ---- routes (inputs already checked)

Task<std::string> preview_word_forecast(AppState& state, std::int64_t user_id, std::int64_t new_limit,
                                        std::optional<std::string> language);
Task<std::string> plan_word_recovery(AppState& state, std::int64_t user_id, std::int64_t minutes,
                                     std::int64_t new_limit, std::optional<std::string> language);
Task<std::string> preview_word_resume(AppState& state, std::int64_t user_id,
                                      std::optional<std::vector<std::int64_t>> word_ids,
                                      std::optional<std::string> language);

struct AttemptFilter {
    std::int64_t days = 30;
    std::optional<std::string> day, dim, mode, hint, language;
};
Task<std::string> compute_attempt_details(AppState& state, std::int64_t user_id, AttemptFilter filter);

Task<std::string> get_reading_week(AppState& state, std::int64_t user_id, std::int64_t days);

struct CountPiece {
    std::string_view sql;
    std::optional<std::string> value;
};
Task<std::int64_t> count_user_words(AppState& state, std::int64_t user_id, const std::vector<CountPiece>& pieces,
                                    const std::optional<std::string>& language);

}  // namespace pagelark::services::wordbook
