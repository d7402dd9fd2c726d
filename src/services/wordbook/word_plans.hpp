/*
 * Separates plain arithmetic from the database routes that use it. The arithmetic functions take
 * the current day as an argument and read no clock, so equal inputs give equal results. A route
 * takes the caller and an input struct, fetches rows, runs the arithmetic where there is some, and
 * returns a record. The PAGELARK_RECORD list after a record repeats its members in order, so a new
 * member has to be entered in both places.
 */
#pragma once
// Planning previews and digests of the word book: the review forecast, the
// backlog recovery plan, the resume preview, attempt details and the reading
// week. They only read; answers are records written in declared order.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/wordbook/extra_inputs.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

// ---- pure arithmetic

struct ForecastDay {
    std::string day;
    // total is the sum of the other two.
    std::int64_t scheduled = 0, new_cards = 0, total = 0;
    bool operator==(const ForecastDay&) const = default;
};
PAGELARK_RECORD(ForecastDay, day, scheduled, new_cards, total)
// Day offset 1..7 to (interval >= 1, count) pairs.
using ForecastQueue = std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>>;
// The queue is taken by value because the simulation adds repeats to it. The result has seven
// entries, one per day from tomorrow on, even for an empty queue.
std::vector<ForecastDay> simulate_word_forecast(ForecastQueue queue, std::int64_t new_pool, std::int64_t new_limit,
                                                std::chrono::year_month_day today);
// The queue slot of a due group: none outside days 1..7; intervals below 2 count as 1.
std::optional<std::pair<int, std::int64_t>> forecast_slot(std::chrono::year_month_day due,
                                                          std::optional<std::int32_t> interval,
                                                          std::chrono::year_month_day today);

// new_remaining is what the daily limit still allows; today_new is the part of it that the supply
// and the time budget also permit.
struct TodayShare {
    std::int64_t new_remaining = 0, today_due = 0, today_new = 0;
};
// Takes minutes, whereas plan_backlog_days takes its daily budget in seconds.
TodayShare today_share(std::int64_t due_total, std::int64_t new_total, std::int64_t introduced_today,
                       std::int64_t minutes, std::int64_t new_limit);

// One planned day; fresh is the number of new cards and is answered as new_ in RecoveryDay.
struct PlanDay {
    std::string day;
    std::int64_t due = 0, fresh = 0;
    bool operator==(const PlanDay&) const = default;
};
struct BacklogPlan {
    std::vector<PlanDay> days;
    // 0 when nothing was deferred, otherwise the number of days needed, or -1 when 60 days are not
    // enough.
    std::int64_t est_days = 0;
};
// budget is seconds per day. Negative leftovers count as zero.
BacklogPlan plan_backlog_days(std::int64_t deferred_due, std::int64_t deferred_new, std::int64_t budget,
                              std::int64_t new_limit, std::chrono::year_month_day today);

// The state is "not_learned", "overdue", "today" or "future", held as a view of a literal.
// overdue_days is above zero only for "overdue".
struct ResumeState {
    std::string_view state;
    std::int64_t overdue_days = 0;
};
// Throws Internal for an overdue due text that is no date.
ResumeState classify_resume(std::string_view due, bool reviewed, std::string_view today);

// "recognize" for flip/ec (and any unknown mode), "spell" for ce, "listen".
std::string_view mode_dimension(std::string_view mode);
// Gives an empty list for an unknown dimension.
std::vector<std::string> dimension_modes(std::string_view dim);

// A negative number of days goes back.
std::string shift_date(std::chrono::year_month_day d, std::int64_t days);

// ---- routes (inputs already checked; answers in declared member order)

struct ForecastPreview {
    std::int64_t new_limit = 0;
    // The supply before the first simulated day; the new cards of the seven days are taken from
    // it.
    std::int64_t new_pool = 0;
    std::vector<ForecastDay> days;
};
PAGELARK_RECORD(ForecastPreview, new_limit, new_pool, days)
struct ForecastQuery {
    std::int64_t new_limit = 20;
    std::optional<std::string> language;
    static ForecastQuery read(PyQuery& q);
};
Task<ForecastPreview> preview_word_forecast(Process& state, CallerId caller, ForecastQuery query);

struct RecoveryDay {
    std::string day;
    std::int64_t due = 0;
    // The underscore is there because new is a C++ keyword.
    std::int64_t new_ = 0;
};
PAGELARK_RECORD(RecoveryDay, day, due, new_)
struct RecoveryPlan {
    std::int64_t minutes = 0, due_total = 0, new_total = 0, today_due = 0, today_new = 0, new_remaining = 0,
                 introduced_today = 0, deferred_due = 0, deferred_new = 0;
    // The due dates of the last card in today's share and of the oldest due card. Both are none
    // without a backlog.
    std::optional<std::string> today_cover_until, oldest_due;
    // Same meaning as in BacklogPlan, including -1.
    std::int64_t est_days = 0;
    std::vector<RecoveryDay> days;
};
PAGELARK_RECORD(RecoveryPlan, minutes, due_total, new_total, today_due, today_new, new_remaining, introduced_today,
                deferred_due, deferred_new, today_cover_until, oldest_due, est_days, days)
struct RecoveryIn {
    std::int64_t minutes = 10;
    std::int64_t new_limit = 20;
    static RecoveryIn read(PyFields& in);
};
Task<RecoveryPlan> plan_word_recovery(Process& state, CallerId caller, LanguageQuery query, RecoveryIn in);

struct ResumeItem {
    std::int64_t id = 0;
    std::string word;
    std::string due;
    std::string state;
    std::int64_t overdue_days = 0;
};
PAGELARK_RECORD(ResumeItem, id, word, due, state, overdue_days)
struct ResumePreview {
    // overdue, due_today, future and not_learned add up to total, as each card gets exactly one
    // state. today_reviews is the sum of the first two.
    std::int64_t total = 0, overdue = 0, due_today = 0, future = 0, not_learned = 0, overdue_max_days = 0,
                 today_reviews = 0;
    std::vector<ResumeItem> items;
};
PAGELARK_RECORD(ResumePreview, total, overdue, due_today, future, not_learned, overdue_max_days, today_reviews, items)
struct ResumeIn {
    // None: every suspended card; an id outside 64 bits as the smallest (no match).
    std::optional<std::vector<std::int64_t>> word_ids;
    static ResumeIn read(PyFields& in);
};
Task<ResumePreview> preview_word_resume(Process& state, CallerId caller, LanguageQuery query, ResumeIn in);

struct AttemptFilter {
    std::int64_t days = 30;
    // day applies on top of the days window, so a day before the window gives no rows.
    std::optional<std::string> day, dim, mode, hint, language;
    static AttemptFilter read(PyQuery& q);
};
struct AttemptItem {
    std::int64_t id = 0;
    std::int64_t word_id = 0;
    std::string word;  // "#<word_id>" for a card that is gone
    std::optional<std::string> definition;
    // 0 also stands for a review stored without a rating.
    std::int32_t rating = 0;
    std::string mode;
    std::string dim;
    bool hint_used = false;
    db::OptTime created_at;
};
PAGELARK_RECORD(AttemptItem, id, word_id, word, definition, rating, mode, dim, hint_used, created_at)
struct AttemptDetails {
    std::int64_t n = 0, ok = 0;
    // A share from 0 to 1, rounded to four places; none without attempts.
    std::optional<double> accuracy;
    bool insufficient = false;
    std::vector<AttemptItem> items;
};
PAGELARK_RECORD(AttemptDetails, n, ok, accuracy, insufficient, items)
Task<AttemptDetails> compute_attempt_details(Process& state, CallerId caller, AttemptFilter filter);

struct WeekSource {
    std::int64_t note_id = 0;
    std::string title;
    std::int64_t count = 0;
};
PAGELARK_RECORD(WeekSource, note_id, title, count)
// A card often missed in the week, as read and as answered.
struct ErrorProneWord {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> definition;
    // The card's own stored counter, whereas misses counts only the failed reviews within the
    // window.
    std::int64_t lapses = 0;
    std::int64_t misses = 0;
};
PAGELARK_RECORD(ErrorProneWord, id, word, definition, lapses, misses)
struct WeekComment {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::string note_title;
    std::string quote, body;  // the first 80 characters
    // 0 also when the comment has no page.
    std::int64_t page_index = 0;
    db::OptTime created_at;
};
PAGELARK_RECORD(WeekComment, id, note_id, note_title, quote, body, page_index, created_at)
struct ReadingWeek {
    std::string week_start, week_end;
    PyValue new_by_source;  // source to count
    // The sum over new_by_source.
    std::int64_t new_total = 0;
    std::vector<WeekSource> sources;
    std::vector<ErrorProneWord> error_prone;
    // Counts all such cards, while error_prone holds ten at most; unresolved_total relates to its
    // list of five in the same way.
    std::int64_t error_prone_total = 0;
    std::vector<WeekComment> unresolved_comments;
    std::int64_t unresolved_total = 0;
    std::int64_t due_count = 0;
};
PAGELARK_RECORD(ReadingWeek, week_start, week_end, new_by_source, new_total, sources, error_prone, error_prone_total,
                unresolved_comments, unresolved_total, due_count)
struct WeekQuery {
    // Counts today, so 7 means today and the six days before.
    std::int64_t days = 7;
    static WeekQuery read(PyQuery& q);
};
Task<ReadingWeek> get_reading_week(Process& state, CallerId caller, WeekQuery query);

// One condition for count_user_words, starting with " AND ". With a value, the text must end where
// the placeholder goes. sql is only a view, so its text has to outlive the call; the callers pass
// literals.
struct CountPiece {
    std::string_view sql;
    std::optional<std::string> value;
};
// Counts the caller's cards that meet all pieces; the language condition is added last, and none
// counts every language.
Task<std::int64_t> count_user_words(Process& state, CallerId caller, const std::vector<CountPiece>& pieces,
                                    const std::optional<std::string>& language);

}  // namespace pagelark::services::wordbook
