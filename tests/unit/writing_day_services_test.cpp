/*
 * Pins the day logic behind the writing statistics: rank keys, date parsing, streaks and the walk
 * over active days. The dates are fixed in the tests, so the result does not depend on the clock.
 * Activity entries are compared as JSON with sorted keys, which checks names and values at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "services/writing_stats/day_services.hpp"

namespace pagelark::services::writing_stats {
namespace {

using namespace std::chrono;

constexpr Date ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

TEST(WritingDayServices, SeededRankKeyVectors) {
    // Exact values, so any change in how seed and number are mixed fails here, even one that still
    // keeps keys apart.
    EXPECT_EQ(seeded_rank_key("abc", 0), 17185700031815753389ull);
    EXPECT_EQ(seeded_rank_key("abc", 1), 874180971649621227ull);
    // The seed's bytes as they are (UTF-8) and every byte of the number count.
    EXPECT_NE(seeded_rank_key("abc", 1ull << 56), seeded_rank_key("abc", 1));
    EXPECT_NE(seeded_rank_key("abc|", 0), seeded_rank_key("abc", 0));
}

TEST(WritingDayServices, PreviousDayCrossesMonthsYearsAndLeapDays) {
    EXPECT_EQ(previous_day(ymd(2024, 3, 1)), ymd(2024, 2, 29));
    EXPECT_EQ(previous_day(ymd(2023, 3, 1)), ymd(2023, 2, 28));
    EXPECT_EQ(previous_day(ymd(2025, 1, 1)), ymd(2024, 12, 31));
}

// 2023-02-29 has the right shape but is no calendar day; +024-05-08 has the right length but a
// sign where a digit belongs. Both give no date.
TEST(WritingDayServices, DateTexts) {
    struct Case {
        std::string_view text;
        std::optional<Date> want;
    } cases[] = {
        {"2024-05-08", ymd(2024, 5, 8)}, {"2024-02-29", ymd(2024, 2, 29)}, {"2023-02-29", std::nullopt},
        {"2024-02-30", std::nullopt},    {"2024-5-08", std::nullopt},      {"2024-05-8", std::nullopt},
        {"2024/05/08", std::nullopt},    {"2024-05-08 ", std::nullopt},    {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},    {"+024-05-08", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text), c.want) << c.text;
}

TEST(WritingDayServices, StreakStartsTodayOrYesterday) {
    auto today = ymd(2024, 5, 8);
    // Offsets count days back from today, so -1 is tomorrow.
    auto run = [&](std::set<int> offsets) {
        std::set<sys_days> active;
        for (int o : offsets) active.insert(sys_days{today} - days{o});
        return current_streak([&](sys_days d) { return active.contains(d); }, today);
    };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(run({0}), 1);
    EXPECT_EQ(run({1}), 1);
    EXPECT_EQ(run({1, 2}), 2);
    EXPECT_EQ(run({0, 1, 2}), 3);
    // Neither today nor yesterday is active, so the run further back has already ended.
    EXPECT_EQ(run({2, 3}), 0);
    EXPECT_EQ(run({0, 2, 3}), 1);
    // A run across the month end and a future date that does not count.
    EXPECT_EQ(run({-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 10);
}

TEST(WritingDayServices, DailyActivityWalkFromStartDate) {
    DayCounts walked{{sys_days{ymd(2024, 5, 1)}, 1}, {sys_days{ymd(2024, 5, 3)}, 2}};
    DayCounts created{{sys_days{ymd(2024, 5, 3)}, 2}};
    DayCounts edited;
    // 1 May lies before the start date and is passed over. 3 May is missing from the edited map,
    // which counts as 0.
    DailyActivityWalk walk(walked, ymd(2024, 5, 2), created, edited);
    auto first = walk.next_daily_activity_entry();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::write_sorted(to_json(*first)), R"({"created":2,"day":"2024-05-03","edited":0})");
    EXPECT_FALSE(walk.next_daily_activity_entry());

    // The start date itself is kept.
    DailyActivityWalk from_first(walked, ymd(2024, 5, 1), edited, walked);
    // The empty map now stands for created and the walked one for edited, hence 0 and 1.
    EXPECT_EQ(json::write_sorted(to_json(*from_first.next_daily_activity_entry())), R"({"created":0,"day":"2024-05-01","edited":1})");
}

}  // namespace
}  // namespace pagelark::services::writing_stats
