#pragma once
// The writing statistics: words per day, the notes of one day and the
// insights over all of a user's notes. Answers are written with the general
// writer (object members in ascending key order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/writing_stats/day_services.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::writing_stats {

struct WritingStatsQuery {
    std::optional<std::int64_t> days;
};
PAGELARK_RECORD(WritingStatsQuery, days)

struct WritingDayQuery {
    std::optional<std::string> date;
};
PAGELARK_RECORD(WritingDayQuery, date)

// The insights read the same ?days as the statistics.
using WritingInsightsQuery = WritingStatsQuery;

// The words of one day, as stored and as answered.
struct DayWords {
    std::string day;
    std::int64_t words = 0;
};
PAGELARK_RECORD(DayWords, day, words)

struct WritingStats {
    std::optional<DayWords> best;
    std::vector<DayWords> days;
    std::int64_t streak = 0;
    std::int64_t today_words = 0;
    std::int64_t total_words = 0;
};
PAGELARK_RECORD(WritingStats, best, days, streak, today_words, total_words)

// A note as the statistics name it, as read and as answered.
struct NoteRef {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> icon;
};
PAGELARK_RECORD(NoteRef, id, title, icon)

struct WritingDay {
    std::vector<NoteRef> created;
    std::string day;
    std::vector<NoteRef> edited;
};
PAGELARK_RECORD(WritingDay, created, day, edited)

struct CategoryCount {
    std::string color;
    std::int64_t count = 0;
    std::string name;
};
PAGELARK_RECORD(CategoryCount, color, count, name)

struct KeywordCount {
    std::int64_t count = 0;
    std::string word;
};
PAGELARK_RECORD(KeywordCount, count, word)

struct WeeklyInsight {
    std::int64_t new_notes = 0;
    std::vector<NoteRef> picks;
    std::optional<std::string> top_category;
};
PAGELARK_RECORD(WeeklyInsight, new_notes, picks, top_category)

struct WritingInsights {
    std::int64_t active_days = 0;
    std::vector<CategoryCount> categories;
    std::vector<DailyActivity> heatmap;
    std::vector<KeywordCount> keywords;
    std::int64_t streak = 0;
    std::int64_t total_notes = 0;
    std::int64_t total_words = 0;
    std::int64_t week_new_notes = 0;
    WeeklyInsight weekly;
};
PAGELARK_RECORD(WritingInsights, active_days, categories, heatmap, keywords, streak, total_notes, total_words,
                week_new_notes, weekly)

Task<WritingStats> get_writing_stats(Process& state, CallerId caller, WritingStatsQuery query);
// 400 "日期不合法" for a date that is not "YYYY-MM-DD".
Task<WritingDay> get_writing_day(Process& state, CallerId caller, WritingDayQuery query);
// 364 days unless asked; 422 "days 需在 30~366 之间" outside that range (before any query).
Task<WritingInsights> compute_writing_insights(Process& state, CallerId caller, WritingInsightsQuery query);

}  // namespace pagelark::services::writing_stats
