/*
 * Turns a rating into a card's next interval, easiness and due day, and checks the day texts used
 * for that. Both public day functions go through read_day, so they accept the same dates.
 * schedule_question_review edits the card in place and uses neither clock nor database.
 */
#include "services/questions/question_schedule.hpp"

#include <algorithm>
#include <cmath>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::optional<std::chrono::year_month_day> read_day(std::string_view t) {
    // The length test guards the fixed positions after it, and the digit tests limit number to
    // four digits, so it can't overflow.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) ||
        !digits(t.substr(8, 2)))
        return std::nullopt;
    std::chrono::year_month_day d{std::chrono::year{number(t.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(number(t.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(number(t.substr(8, 2)))}};
    // Rejects well-formed days that don't exist, such as 2023-02-29.
    if (!d.ok()) return std::nullopt;
    return d;
}

}  // namespace

std::string parse_question_day(std::string_view text) {
    auto trimmed = utf8::trim(text);
    if (!read_day(trimmed)) throw unprocessable("day 必须是 YYYY-MM-DD");
    return std::string(trimmed);
}

std::chrono::year_month_day question_day_date(std::string_view day) {
    auto d = read_day(day);
    if (!d) throw unprocessable("day 必须是 YYYY-MM-DD");
    return *d;
}

void schedule_question_review(CardState& card, std::int32_t rating, std::string_view day) {
    double e0 = card.easiness == 0.0f ? 2.5 : static_cast<double>(card.easiness);
    double i = card.interval;
    std::int64_t n = card.repetitions;
    double e = e0;
    double interval = 0;
    // nearbyint rounds halves to even in the default rounding mode.
    auto grow = [&](double easiness) {
        // At easiness 2.5, ratings of 3 give 1, 6, then 15 days; the i + 1 floor makes an interval
        // of 1 grow to 2 even at 1.3.
        if (n == 0) return 1.0;
        if (n == 1) return 6.0;
        return std::max(std::nearbyint(i * easiness), i + 1);
    };
    switch (rating) {
        case 1:
            e = std::max(e0 - 0.2, 1.3);
            // The interval stays 0, so the card is due the same day and starts over at 1 and 6.
            card.repetitions = 0;
            card.lapses = card.lapses < INT32_MAX ? card.lapses + 1 : card.lapses;
            break;
        case 2:
            e = std::max(e0 - 0.14, 1.3);
            interval = i == 0 ? 1.0 : std::max(std::nearbyint(i * 1.2), 1.0);
            break;
        case 3: interval = grow(e); break;
        default:
            e = std::min(e0 + 0.15, 2.8);
            interval = grow(e);
            break;
    }
    if (rating != 1) card.repetitions = card.repetitions < INT32_MAX ? card.repetitions + 1 : card.repetitions;
    // Clamped while still a double, as casting a value beyond 32 bits is undefined.
    interval = std::clamp(interval, 0.0, static_cast<double>(kMaxCardInterval));
    card.interval = static_cast<std::int32_t>(interval);
    card.easiness = static_cast<float>(e);

    auto due = std::chrono::sys_days(question_day_date(day)) + std::chrono::days(card.interval);
    auto last = std::chrono::sys_days(kLastDueDay);
    card.due = format_date(std::chrono::year_month_day(std::min(due, last)));
}

}  // namespace pagelark::services
