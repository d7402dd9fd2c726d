#pragma once
// Recall cards in Leitner boxes: the queue, the answer rule, deleting a card
// and the summary, with the request readers of these routes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/query.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::recall {

// ---- readers

std::variant<std::string, Issue> read_query_text_param(const QueryMap& query, std::string_view name,
                                                       std::size_t max_chars);
std::variant<Int128, Issue> read_query_int_param(const QueryMap& query, std::string_view name, Int128 fallback,
                                                 Int128 ge, Int128 le);
std::variant<Int128, Issue> read_path_int_param(std::string_view raw, std::string_view name);

struct RecallAnswerIn {
    std::string result;
    bool hint_used = false;
    std::string day;
};
std::variant<RecallAnswerIn, std::vector<Issue>> parse_recall_answer(std::string_view body);

bool has_day_shape(std::string_view text);
// The date, or the Python back end's message.
std::variant<std::chrono::year_month_day, std::string> parse_day_text(std::string_view text);
// Throws Internal "date value out of range" outside the years 1..9999.
std::string date_plus_days_text(std::chrono::year_month_day d, std::int64_t n);
double py_round(double x, int n);

// ---- rules

struct BoxMove {
    std::int32_t box = 0;
    std::int32_t interval = 1;
    bool counted = false;
    std::int32_t lapses = 0;
};
// result one of correct, wrong, revealed, skipped.
BoxMove move_recall_card(std::int32_t box, std::string_view result, bool hint_used);
// Whole days from base to now (seconds truncated, never negative); 0 without a base.
std::int64_t elapsed_days(std::optional<std::chrono::local_time<std::chrono::microseconds>> last_asked_at,
                          std::optional<std::chrono::local_time<std::chrono::microseconds>> created_at,
                          std::chrono::local_time<std::chrono::microseconds> now);

struct RecallAccuracy {
    std::int64_t n = 0, ok = 0;
    double value = 0, lo = 0, hi = 0;
    bool insufficient = true;
};
RecallAccuracy wilson_record(std::int64_t n, std::int64_t ok);

// ---- routes (compact JSON answers)

Task<std::string> get_recall_queue(AppState& state, std::int64_t user_id, std::string day, std::int64_t limit);
Task<std::string> answer_recall_card(AppState& state, std::int64_t user_id, std::int64_t card_id,
                                     RecallAnswerIn in);
Task<std::string> delete_recall_card(AppState& state, std::int64_t user_id, std::int64_t card_id);
Task<std::string> compute_recall_summary(AppState& state, std::int64_t user_id, std::string day, std::int64_t days);

}  // namespace pagelark::services::recall
