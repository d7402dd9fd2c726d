#pragma once
// The review schedule of question cards and its day rule (pure functions).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pagelark::services {

// The longest interval a card gets, and the last day it can fall due on:
// beyond them the interval would leave its 32-bit column and the due day its
// "YYYY-MM-DD" form.
inline constexpr std::int32_t kMaxCardInterval = 36'500;
inline constexpr std::chrono::year_month_day kLastDueDay{std::chrono::year{9999}, std::chrono::December,
                                                        std::chrono::day{31}};

// The trimmed day, which must be exactly "YYYY-MM-DD" and a real date; 422
// "day 必须是 YYYY-MM-DD" otherwise.
std::string parse_question_day(std::string_view text);
// The date of a day that parse_question_day accepted.
std::chrono::year_month_day question_day_date(std::string_view day);

struct CardState {
    std::optional<std::string> due;
    float easiness = 2.5f;
    std::int32_t interval = 0;
    std::int32_t repetitions = 0;
    std::int32_t lapses = 0;
};

// Applies one rating (1..4, validated) given on `day` (accepted by
// parse_question_day) to the card.
void schedule_question_review(CardState& card, std::int32_t rating, std::string_view day);

}  // namespace pagelark::services
