/*
 * Runs single reviews through schedule_question_review and compares the changed card with a table
 * of expected intervals, counters, easiness and due days. It also fixes how easiness looks once
 * written as JSON, and which day texts parse_question_day accepts before a review can use them.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "error.hpp"
#include "services/questions/question_schedule.hpp"

namespace pagelark::services {
namespace {

// One review: the card before it, the rating (1 again, 2 hard, 3 good, 4 easy), the day, and the
// state expected afterwards. The numbers in before are easiness, interval, repetitions and lapses,
// in that order.
struct Case {
    const char* name;
    CardState before;
    int rating;
    const char* day;
    std::int32_t interval, repetitions, lapses;
    float easiness;
    const char* due;
};

TEST(QuestionSchedule, Table) {
    // Good gives 1 day, then 6, then interval times easiness, with halves going to the even
    // number: 15 * 2.5 = 37.5 becomes 38, but 5 * 2.5 = 12.5 becomes 12. Hard multiplies by 1.2
    // instead, so 4 becomes 4.8 and then 5. Easy uses the easiness after clamping: 3.0 drops to
    // 2.8, and 6 * 2.8 = 16.8 gives 17.
    const Case cases[] = {
        {"new, good", {"x", 2.5f, 0, 0, 0}, 3, "2024-05-01", 1, 1, 0, 2.5f, "2024-05-02"},
        {"second good", {"x", 2.5f, 1, 1, 0}, 3, "2024-05-01", 6, 2, 0, 2.5f, "2024-05-07"},
        {"third good", {"x", 2.5f, 6, 2, 0}, 3, "2024-05-01", 15, 3, 0, 2.5f, "2024-05-16"},
        {"fourth good: 37.5 to even", {"x", 2.5f, 15, 3, 0}, 3, "2024-05-01", 38, 4, 0, 2.5f, "2024-06-08"},
        {"12.5 to even", {"x", 2.5f, 5, 2, 0}, 3, "2024-05-01", 12, 3, 0, 2.5f, "2024-05-13"},
        {"hard from 0", {"x", 2.5f, 0, 0, 0}, 2, "2024-05-01", 1, 1, 0, 2.36f, "2024-05-02"},
        {"hard from 4", {"x", 2.5f, 4, 3, 1}, 2, "2024-05-01", 5, 4, 1, 2.36f, "2024-05-06"},
        {"again", {"x", 2.5f, 38, 4, 2}, 1, "2024-05-01", 0, 0, 3, 2.3f, "2024-05-01"},
        {"again at the floor", {"x", 1.4f, 3, 2, 0}, 1, "2024-05-01", 0, 0, 1, 1.3f, "2024-05-01"},
        {"easy to the ceiling", {"x", 2.7f, 0, 0, 0}, 4, "2024-05-01", 1, 1, 0, 2.8f, "2024-05-02"},
        {"easy above the ceiling", {"x", 3.0f, 6, 2, 0}, 4, "2024-05-01", 17, 3, 0, 2.8f, "2024-05-18"},
        {"good keeps a low easiness", {"x", 1.2f, 10, 3, 0}, 3, "2024-05-01", 12, 4, 0, 1.2f, "2024-05-13"},
        {"hard lifts a low easiness", {"x", 1.2f, 10, 3, 0}, 2, "2024-05-01", 12, 4, 0, 1.3f, "2024-05-13"},
        {"stored 0 reads as 2.5", {"x", 0.0f, 6, 2, 0}, 3, "2024-05-01", 15, 3, 0, 2.5f, "2024-05-16"},
        {"leap day", {"x", 2.5f, 0, 0, 0}, 3, "2024-02-28", 1, 1, 0, 2.5f, "2024-02-29"},
        {"year end", {"x", 2.5f, 1, 1, 0}, 3, "2024-12-31", 6, 2, 0, 2.5f, "2025-01-06"},
        {"interval cap", {"x", 2.8f, 30000, 20, 0}, 4, "2024-05-01", 36500, 21, 0, 2.8f, "2124-04-07"},
        {"due day cap", {"x", 2.8f, 36500, 30, 0}, 3, "9990-01-01", 36500, 31, 0, 2.8f, "9999-12-31"},
        {"huge stored interval", {"x", 2.5f, 2147483647, 5, 0}, 3, "2024-05-01", 36500, 6, 0, 2.5f, "2124-04-07"},
    };
    for (const auto& c : cases) {
        // The review changes the card in place, so it works on a copy of the const row.
        CardState card = c.before;
        schedule_question_review(card, c.rating, c.day);
        EXPECT_EQ(card.interval, c.interval) << c.name;
        EXPECT_EQ(card.repetitions, c.repetitions) << c.name;
        EXPECT_EQ(card.lapses, c.lapses) << c.name;
        // This is an exact float comparison, so a reordered calculation that shifts the last bit
        // fails.
        EXPECT_EQ(card.easiness, c.easiness) << c.name;
        EXPECT_EQ(card.due, std::optional<std::string>(c.due)) << c.name;
    }
}

TEST(QuestionSchedule, EasinessIsWrittenInShortestForm) {
    CardState card{"x", 2.5f, 0, 0, 0};
    schedule_question_review(card, 2, "2024-05-01");
    // Widening to double exposes the float nearest to 2.36, which is why the text is not simply
    // 2.36.
    EXPECT_EQ(json::write_sorted(boost::json::value(static_cast<double>(card.easiness))), "2.359999895095825");
}

TEST(QuestionSchedule, Day) {
    EXPECT_EQ(parse_question_day(" 2024-02-29\u3000"), "2024-02-29");
    EXPECT_EQ(parse_question_day("9999-12-31"), "9999-12-31");
    // Length alone does not decide: 20240-1-01 and +024-01-01 both have ten characters.
    for (const char* bad : {"2024-5-01", "2024-02-30", "2023-02-29", "", "   ", "2024/02/01", "2024-13-01",
                            "20240-1-01", "+024-01-01", "2024-01-011"}) {
        try {
            parse_question_day(bad);
            ADD_FAILURE() << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.status(), 422);
            EXPECT_EQ(e.text(), "day 必须是 YYYY-MM-DD") << bad;
        }
    }
}

}  // namespace
}  // namespace pagelark::services
