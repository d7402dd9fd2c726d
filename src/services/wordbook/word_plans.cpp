/*
 * Turns card, review-log and comment rows into planning figures: SQL reads first, then plain
 * arithmetic on the results. The route functions fetch grouped, counted or single rows and hand
 * them to functions without database access: forecast_slot fills the queue that
 * simulate_word_forecast plays through, and what today_share leaves over goes to
 * plan_backlog_days. Dates travel as YYYY-MM-DD texts, whose string order is also their date
 * order. Statement text and bound values grow together in a SqlBuild, so pieces must be appended
 * in placeholder order. Each route issues its reads as separate statements, so a change made in
 * between can show in the later ones.
 */
#include "services/wordbook/word_plans.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/wordbook/word_cards.hpp"
#include "services/wordbook/word_csv.hpp"
#include "services/wordbook/word_rules.hpp"

namespace pagelark::services::wordbook {
namespace {

using namespace std::chrono;

// A text that does not parse becomes an internal error, because it comes from stored rows or the
// clock and not from the request. The message follows the wording of Python's strptime.
std::chrono::year_month_day date_or_fail(std::string_view text) {
    auto d = parse_ymd_date(text);
    if (!d) throw internal_error(fmt::format("time data '{}' does not match format '%Y-%m-%d'", text));
    return *d;
}

// Flooring to days drops the time of day, so the date turns over at midnight of the time now_cst
// gives.
year_month_day today_date(Process& state) { return year_month_day{floor<days>(now_cst(state.clock))}; }

// One group of the forecast query: n cards that share a due date and an interval.
struct DueGroupRow {
    std::string due;
    std::optional<std::int32_t> interval;
    std::int64_t n = 0;
};
PAGELARK_RECORD(DueGroupRow, due, interval, n)

struct SuspendedRow {
    std::int64_t id = 0;
    std::string word;
    std::string due;
    // Only its presence is used: a card without it counts as not learned.
    db::OptTime last_review_at;
};
PAGELARK_RECORD(SuspendedRow, id, word, due, last_review_at)

struct AttemptRow {
    std::int64_t id = 0;
    std::optional<std::int32_t> rating;
    std::int64_t word_id = 0;
    std::optional<std::string> mode;
    std::optional<std::int64_t> hint_used;
    db::OptTime created_at;
    // Both come from the LEFT JOIN, so they are null when the log's card no longer exists.
    std::optional<std::string> word, definition;
};
PAGELARK_RECORD(AttemptRow, id, rating, word_id, mode, hint_used, created_at, word, definition)

struct CommentRow {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::optional<std::string> quote, body;
    std::optional<std::int64_t> page_index;
    db::OptTime created_at;
    std::optional<std::string> title;
};
PAGELARK_RECORD(CommentRow, id, note_id, quote, body, page_index, created_at, title)

void push_language(SqlBuild& q, const std::optional<std::string>& language) {
    // Appends a further AND, so the statement must already have its WHERE. Without a language the
    // cards of all languages stay in. The column is unqualified; the joined attempt query writes
    // its own w.language condition instead.
    if (language) q.bind(" AND language = ", *language);
}

}  // namespace

std::string shift_date(year_month_day d, std::int64_t n) {
    // The sum is taken on sys_days, which carries over month and year ends: 2024-02-28 plus 2
    // gives 2024-03-01. A negative n goes back.
    return format_date(year_month_day{sys_days{d} + days{n}});
}

// Plays the next seven days in order, putting each reviewed group back into the queue at its next
// date. Intervals do not grow in this model: 5 cards with interval 2 on day 1 come back on days 3,
// 5 and 7. Days must run upwards, because each day's total depends on what earlier days pushed
// into it.
std::vector<ForecastDay> simulate_word_forecast(ForecastQueue queue, std::int64_t new_pool, std::int64_t new_limit,
                                                year_month_day today) {
    std::vector<ForecastDay> out;
    std::int64_t remaining = new_pool;
    for (int i = 1; i <= 7; ++i) {
        // Creates an empty list for a day without cards. The reference stays valid while later
        // days are inserted, since std::map does not move its elements.
        auto& pairs = queue[i];
        std::int64_t scheduled = 0;
        for (const auto& p : pairs) scheduled += p.second;
        // With a pool of 50 and a limit of 20 the days get 20, 20, 10 and then 0 new cards.
        std::int64_t new_cards = std::min(new_limit, remaining);
        out.push_back({shift_date(today, i), scheduled, new_cards, scheduled + new_cards});
        auto current = pairs;  // appends below may touch later days only
        for (const auto& [interval, count] : current) {
            // Intervals below 2 return the next day. The cap of 8 keeps the cast within int and
            // loses nothing, because from day 1 on a step of 8 already lands past day 7.
            int target = interval >= 2 ? i + static_cast<int>(std::min<std::int64_t>(interval, 8)) : i + 1;
            if (target <= 7) queue[target].emplace_back(interval, count);
        }
        // New cards return the next day with interval 1, and so on every later day of the week.
        // The test on i avoids creating a day 8.
        if (new_cards > 0 && i < 7) queue[i + 1].emplace_back(1, new_cards);
        remaining -= new_cards;
    }
    return out;
}

std::optional<std::pair<int, std::int64_t>> forecast_slot(year_month_day due, std::optional<std::int32_t> interval,
                                                          year_month_day today) {
    // Counts calendar days: due 2024-03-03 seen from 2024-02-28 gives 4. Zero or less is today or
    // overdue, which the forecast leaves out.
    auto offset = (sys_days{due} - sys_days{today}).count();
    if (offset < 1 || offset > 7) return std::nullopt;
    // A null, zero or negative interval becomes 1, which keeps the queue's rule of intervals of at
    // least 1.
    std::int64_t iv = interval && *interval >= 2 ? *interval : 1;
    return std::pair<int, std::int64_t>{static_cast<int>(offset), iv};
}

// Splits the time budget of one day, counting 8 seconds for a due card and 20 for a new one. With
// 10 minutes the budget is 600: 50 due cards take 400, and the remaining 200 allow 10 new cards if
// the limit and the supply reach that far.
TodayShare today_share(std::int64_t due_total, std::int64_t new_total, std::int64_t introduced_today,
                       std::int64_t minutes, std::int64_t new_limit) {
    TodayShare s;
    // Stays at zero when more cards were introduced today than the limit allows.
    s.new_remaining = std::max<std::int64_t>(new_limit - introduced_today, 0);
    std::int64_t budget = minutes * 60;
    s.today_due = std::min(due_total, budget / 8);
    // Due cards are served first; new cards get only the time they leave, so today_due must be set
    // before this line.
    s.today_new = std::min({new_total, s.new_remaining, std::max<std::int64_t>(budget - 8 * s.today_due, 0) / 20});
    return s;
}

// Spreads the leftovers over the days from tomorrow on, due cards first. With 100 due, 30 new, a
// budget of 600 and a limit of 20, day 1 takes 75 due and no new, day 2 takes 25 due and 20 new,
// day 3 takes the last 10 new, so est_days is 3.
BacklogPlan plan_backlog_days(std::int64_t deferred_due, std::int64_t deferred_new, std::int64_t budget,
                              std::int64_t new_limit, year_month_day today) {
    BacklogPlan plan;
    // Nothing deferred gives no days and est_days 0.
    if (deferred_due <= 0 && deferred_new <= 0) return plan;
    std::int64_t due_left = std::max<std::int64_t>(deferred_due, 0), new_left = std::max<std::int64_t>(deferred_new, 0);
    std::int64_t due_cap = budget / 8;
    // The fixed bound also ends the loop when no progress is possible, such as new cards left with
    // a limit of 0.
    for (int i = 1; i <= 60; ++i) {
        std::int64_t d = std::min(due_left, due_cap);
        std::int64_t n = std::min({new_left, new_limit, std::max<std::int64_t>(budget - 8 * d, 0) / 20});
        plan.days.push_back({shift_date(today, i), d, n});
        due_left -= d;
        new_left -= n;
        if (due_left <= 0 && new_left <= 0) break;
    }
    // -1 says that 60 days do not clear the backlog; the 60 planned days are still returned.
    plan.est_days = (due_left <= 0 && new_left <= 0) ? static_cast<std::int64_t>(plan.days.size()) : -1;
    return plan;
}

ResumeState classify_resume(std::string_view due, bool reviewed, std::string_view today) {
    // Tested first, so the due text of a card without a review is neither compared nor parsed.
    if (!reviewed) return {"not_learned", 0};
    // Comparing texts is enough to order the dates; parsing is needed only for the day count. Due
    // 2024-02-28 on 2024-03-01 gives 2 days.
    if (due < today) {
        auto d = date_or_fail(due);
        auto t = date_or_fail(today);
        return {"overdue", (sys_days{t} - sys_days{d}).count()};
    }
    if (due == today) return {"today", 0};
    return {"future", 0};
}

std::string_view mode_dimension(std::string_view mode) {
    if (mode == "ce") return "spell";
    if (mode == "listen") return "listen";
    return "recognize";
}

// The reverse of mode_dimension for the known modes. An unknown dimension gives an empty list,
// which compute_attempt_details turns into a condition that matches nothing.
std::vector<std::string> dimension_modes(std::string_view dim) {
    if (dim == "recognize") return {"flip", "ec"};
    if (dim == "spell") return {"ce"};
    if (dim == "listen") return {"listen"};
    return {};
}

Task<std::int64_t> count_user_words(Process& state, CallerId caller, const std::vector<CountPiece>& pieces,
                                    const std::optional<std::string>& language) {
    SqlBuild q{"", {}};
    q.bind("SELECT COUNT(*) FROM words WHERE user_id = ", caller);
    // A piece with a value ends where its placeholder belongs, because bind adds the value right
    // after the text; a piece without one is appended as it stands.
    for (const auto& p : pieces) {
        if (p.value) q.bind(p.sql, *p.value);
        else q.sql += p.sql;
    }
    push_language(q, language);
    co_return co_await state.pool.fetch_one<std::int64_t>(q.sql, std::move(q.params));
}

// ---- forecast

Task<ForecastPreview> preview_word_forecast(Process& state, CallerId caller, ForecastQuery query) {
    const std::int64_t new_limit = query.new_limit;
    const std::optional<std::string> language = std::move(query.language);
    // The day is taken once and passed on, so the query range, the slots and the simulated days
    // agree even if midnight passes during the reads.
    auto today = today_date(state);
    auto today_text = format_date(today);
    auto horizon = shift_date(today, 7);
    SqlBuild q{"", {}};
    q.bind("SELECT due, `interval`, COUNT(*) AS n FROM words WHERE user_id = ", caller);
    // Excludes today and, with the next condition, keeps days 1 to 7, the same range forecast_slot
    // accepts.
    q.bind(" AND due > ", today_text);
    q.bind(" AND due <= ", horizon);
    q.sql += " AND suspended_at IS NULL";
    push_language(q, language);
    q.sql += " GROUP BY due, `interval`";
    auto rows = co_await state.pool.fetch_all<DueGroupRow>(q.sql, std::move(q.params));
    std::vector<CountPiece> pool_pieces = {{" AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL", {}}};
    auto new_pool = co_await count_user_words(state, caller, pool_pieces, language);
    ForecastQueue queue;
    for (const auto& r : rows) {
        auto slot = forecast_slot(date_or_fail(r.due), r.interval, today);
        // Groups with a null interval and with interval 1 fall on the same slot; they stay
        // separate pairs and are added up by the simulation.
        if (slot) queue[slot->first].emplace_back(slot->second, r.n);
    }
    co_return ForecastPreview{new_limit, new_pool, simulate_word_forecast(std::move(queue), new_pool, new_limit, today)};
}

// ---- recovery plan

Task<RecoveryPlan> plan_word_recovery(Process& state, CallerId caller, LanguageQuery query, RecoveryIn in) {
    const std::int64_t minutes = in.minutes, new_limit = in.new_limit;
    const std::optional<std::string> language = std::move(query.language);
    // Read once, so that every count and the projection below refer to the same day.
    auto today = today_cst_string(state.clock);
    // Requires a past review, while the new cards below require none, so no card is counted in
    // both totals.
    std::vector<CountPiece> due_pieces = {
        {" AND due <= ", today}, {" AND last_review_at IS NOT NULL", {}}, {" AND suspended_at IS NULL", {}}};
    auto due_total = co_await count_user_words(state, caller, due_pieces, language);
    std::vector<CountPiece> new_pieces = {
        {" AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL", {}},
        {" AND suspended_at IS NULL", {}}};
    auto new_total = co_await count_user_words(state, caller, new_pieces, language);
    // Cards first reviewed today have already used up part of the daily limit for new cards.
    std::vector<CountPiece> intro_pieces = {{" AND first_reviewed_on = ", today}, {" AND suspended_at IS NULL", {}}};
    auto introduced_today = co_await count_user_words(state, caller, intro_pieces, language);
    auto share = today_share(due_total, new_total, introduced_today, minutes, new_limit);

    std::optional<std::string> oldest_due, cover_until;
    // Without a backlog both dates stay none.
    if (due_total >= 1) {
        // Only the two texts answered are read, not the whole backlog.
        auto due_query = [&](std::int64_t offset) -> Task<std::optional<std::string>> {
            SqlBuild q{"", {}};
            q.bind("SELECT due FROM words WHERE user_id = ", caller);
            q.bind(" AND due <= ", today);
            q.sql += " AND last_review_at IS NOT NULL AND suspended_at IS NULL";
            push_language(q, language);
            // The id breaks ties between equal dates, so an offset names a definite card.
            q.sql += " ORDER BY due ASC, id ASC LIMIT 1";
            q.bind(" OFFSET ", offset);
            co_return co_await state.pool.fetch_optional<std::string>(q.sql, std::move(q.params));
        };
        // The lambda captures locals by reference; each call is awaited here, while they and the
        // lambda itself are still alive.
        oldest_due = co_await due_query(0);
        // The last card of today's share: a share of 75 reads offset 74. A share of zero would ask
        // for offset -1, hence the test.
        if (share.today_due >= 1) cover_until = co_await due_query(share.today_due - 1);
    }
    // What today's share does not cover goes to the days from tomorrow on.
    std::int64_t deferred_due = std::max<std::int64_t>(due_total - share.today_due, 0);
    std::int64_t deferred_new = std::max<std::int64_t>(new_total - share.today_new, 0);
    auto plan = plan_backlog_days(deferred_due, deferred_new, minutes * 60, new_limit, date_or_fail(today));

    // Filled by position, so the values must follow the member order of RecoveryPlan; the two
    // neighbouring optional dates would swap without a compile error.
    RecoveryPlan out{minutes,      due_total,    new_total,         share.today_due,     share.today_new,
                     share.new_remaining, introduced_today, deferred_due, deferred_new, std::move(cover_until),
                     std::move(oldest_due), plan.est_days, {}};
    for (auto& d : plan.days) out.days.push_back({std::move(d.day), d.due, d.fresh});
    co_return out;
}

// ---- resume preview

Task<ResumePreview> preview_word_resume(Process& state, CallerId caller, LanguageQuery query, ResumeIn in) {
    const std::optional<std::vector<std::int64_t>> word_ids = std::move(in.word_ids);
    const std::optional<std::string> language = std::move(query.language);
    auto today = today_cst_string(state.clock);
    // The result is dropped; the call makes an unreadable current date fail before any query runs.
    date_or_fail(today);
    SqlBuild q{"", {}};
    q.bind("SELECT id, word, due, last_review_at FROM words WHERE user_id = ", caller);
    q.sql += " AND suspended_at IS NOT NULL";
    push_language(q, language);
    // Three cases: no list takes every suspended card, a filled list narrows by id, and an empty
    // list must match nothing. The last needs its own condition, because an empty IN list is not
    // valid in MySQL.
    if (word_ids && !word_ids->empty()) {
        q.sql += " AND id IN (" + db::placeholders(word_ids->size()) + ")";
        for (auto id : *word_ids) q.params.emplace_back(id);
    } else if (word_ids) {
        q.sql += " AND 1 != 1";
    }
    q.sql += " ORDER BY due ASC, id ASC";
    auto rows = co_await state.pool.fetch_all<SuspendedRow>(q.sql, std::move(q.params));
    ResumePreview out;
    out.total = static_cast<std::int64_t>(rows.size());
    for (auto& r : rows) {
        auto st = classify_resume(r.due, r.last_review_at.has_value(), today);
        if (st.state == "overdue") ++out.overdue, out.overdue_max_days = std::max(out.overdue_max_days, st.overdue_days);
        else if (st.state == "today") ++out.due_today;
        else if (st.state == "future") ++out.future;
        else ++out.not_learned;
        // The texts are moved only after classify_resume has read the due date. The state is a
        // view of a literal, so it does not depend on the moved row.
        out.items.push_back({r.id, std::move(r.word), std::move(r.due), std::string(st.state), st.overdue_days});
    }
    // Cards that would be waiting right after a resume; future and not learned ones are left out.
    out.today_reviews = out.overdue + out.due_today;
    co_return out;
}

// ---- attempt details

Task<AttemptDetails> compute_attempt_details(Process& state, CallerId caller, AttemptFilter f) {
    // The window includes today, so 30 days start 29 days back.
    auto start = shift_date(today_date(state), -(f.days - 1));
    // None leaves filtering to f.mode, a filled list becomes the IN condition, and an empty one
    // matches nothing, as for dimension "spell" with mode "flip".
    std::optional<std::vector<std::string>> modes;
    if (f.dim) {
        auto all = dimension_modes(*f.dim);
        if (!f.mode || std::find(all.begin(), all.end(), *f.mode) != all.end()) modes = all;
        else modes = std::vector<std::string>{};
    }
    SqlBuild q{"", {}};
    // The LEFT JOIN keeps reviews whose card has been deleted.
    q.bind("SELECT rl.id, rl.rating, rl.word_id, rl.mode, rl.hint_used, rl.created_at, w.word, w.definition FROM "
           "review_logs rl LEFT JOIN words w ON w.id = rl.word_id WHERE rl.user_id = ",
           caller);
    q.bind(" AND DATE(rl.created_at) >= ", start);
    if (f.day) q.bind(" AND DATE(rl.created_at) = ", *f.day);
    if (!modes) {
        if (f.mode) q.bind(" AND rl.mode = ", *f.mode);
    } else if (!modes->empty()) {
        q.sql += " AND rl.mode IN (" + db::placeholders(modes->size()) + ")";
        for (const auto& m : *modes) q.params.emplace_back(m);
    } else {
        q.sql += " AND 1 != 1";
    }
    if (f.hint == "free") q.sql += " AND rl.hint_used = 0";
    else if (f.hint == "used") q.sql += " AND rl.hint_used != 0";
    // This also drops reviews of deleted cards, since their null language equals nothing.
    if (f.language) q.bind(" AND w.language = ", *f.language);
    q.sql += " ORDER BY rl.id DESC";
    auto rows = co_await state.pool.fetch_all<AttemptRow>(q.sql, std::move(q.params));
    AttemptDetails out;
    out.items.reserve(rows.size());
    for (auto& r : rows) {
        AttemptItem item;
        item.id = r.id;
        item.word_id = r.word_id;
        // A deleted card or an empty word shows as its id, such as "#17".
        item.word = r.word && !r.word->empty() ? std::move(*r.word) : "#" + std::to_string(r.word_id);
        item.definition = std::move(r.definition);
        item.rating = r.rating.value_or(0);
        // The fallback must be set before the next line, which derives the dimension from it: a
        // missing mode gives "flip" and so "recognize".
        item.mode = r.mode && !r.mode->empty() ? std::move(*r.mode) : std::string("flip");
        item.dim = std::string(mode_dimension(item.mode));
        item.hint_used = r.hint_used.value_or(0) != 0;
        item.created_at = r.created_at;
        ++out.n;
        // Ratings from 3 up count as correct; a null rating was turned into 0 above and so counts
        // only in n.
        if (item.rating >= 3) ++out.ok;
        out.items.push_back(std::move(item));
    }
    // Left none without attempts, which avoids dividing by zero. 2 correct out of 3 give 0.6667.
    if (out.n) out.accuracy = round_float_py(static_cast<double>(out.ok) / static_cast<double>(out.n), 4);
    // Marks a sample of one to four attempts; an empty result is not marked.
    out.insufficient = out.n >= 1 && out.n <= 4;
    co_return out;
}

// ---- reading week

Task<ReadingWeek> get_reading_week(Process& state, CallerId caller, WeekQuery query) {
    const std::int64_t days_in = query.days;
    auto today = today_date(state);
    ReadingWeek out;
    out.week_end = format_date(today);
    // Today is the last day of the window, so 7 days start 6 days back.
    out.week_start = shift_date(today, -(days_in - 1));
    const auto& week_start = out.week_start;

    auto by_source = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
        "SELECT source, COUNT(*) FROM words WHERE user_id = ? AND DATE(created_at) >= ? GROUP BY source", caller,
        week_start);
    out.new_by_source = PyValue::object();
    for (auto& [source, c] : by_source) {
        out.new_by_source.append(std::move(source), PyValue(c));
        // Summed from the groups, so the total always matches the split by source.
        out.new_total += c;
    }

    // Cards without a note or with a deleted one are missing here, and only ten notes are listed,
    // so these counts can add up to less than new_total.
    auto sources = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>, std::int64_t>>(
        "SELECT words.note_id, notes.title, COUNT(*) FROM words JOIN notes ON words.note_id = notes.id WHERE "
        "words.user_id = ? AND DATE(words.created_at) >= ? AND words.note_id IS NOT NULL AND notes.deleted_at IS NULL "
        "GROUP BY words.note_id, notes.title ORDER BY COUNT(*) DESC LIMIT 10",
        caller, week_start);
    for (auto& [note_id, title, count] : sources) out.sources.push_back({note_id, std::move(title).value_or(""), count});

    // Shared by the list and the total so both use the same conditions. Its four placeholders take
    // the caller twice, the week start and the source, in that order.
    static constexpr std::string_view kMissFilter =
        " FROM words JOIN review_logs ON review_logs.word_id = words.id WHERE words.user_id = ? AND "
        "review_logs.user_id = ? AND DATE(review_logs.created_at) >= ? AND review_logs.rating <= 2 AND (words.source = "
        "? OR words.note_id IS NOT NULL OR words.context IS NOT NULL)";
    static const std::string kMisses =
        "SELECT words.id, words.word, words.definition, words.lapses, COUNT(review_logs.id) AS misses" +
        std::string(kMissFilter) + " GROUP BY words.id ORDER BY COUNT(review_logs.id) DESC LIMIT 10";
    // The join gives one row per failed review, so cards are counted distinct; unlike the list,
    // the total is not cut at ten.
    static const std::string kMissTotal = "SELECT COUNT(DISTINCT words.id)" + std::string(kMissFilter);
    std::string reader = "reader";
    out.error_prone = co_await state.pool.fetch_all<ErrorProneWord>(kMisses, caller, caller, week_start, reader);
    out.error_prone_total = co_await state.pool.fetch_one<std::int64_t>(kMissTotal, caller, caller, week_start, reader);

    // Only top-level open comments on notes that are not deleted, newest first. The count below
    // repeats these conditions without the limit, so both must change together.
    auto comments = co_await state.pool.fetch_all<CommentRow>(
        "SELECT note_comments.id, note_comments.note_id, note_comments.quote, note_comments.body, "
        "note_comments.page_index, note_comments.created_at, notes.title FROM note_comments JOIN notes ON "
        "note_comments.note_id = notes.id WHERE note_comments.user_id = ? AND note_comments.parent_id IS NULL AND "
        "note_comments.resolved = 0 AND notes.deleted_at IS NULL ORDER BY note_comments.created_at DESC LIMIT 5",
        caller);
    // Cutting by characters and not bytes keeps multi-byte text whole. The std::string is built in
    // the same expression, while the value_or temporary still exists.
    for (auto& r : comments)
        out.unresolved_comments.push_back({r.id, r.note_id, std::move(r.title).value_or(""),
                                           std::string(utf8::take_chars(r.quote.value_or(""), 80)),
                                           std::string(utf8::take_chars(r.body.value_or(""), 80)),
                                           r.page_index.value_or(0), r.created_at});
    out.unresolved_total = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(note_comments.id) FROM note_comments JOIN notes ON note_comments.note_id = notes.id WHERE "
        "note_comments.user_id = ? AND note_comments.parent_id IS NULL AND note_comments.resolved = 0 AND "
        "notes.deleted_at IS NULL",
        caller);
    // week_end is today, so these are the conditions of due_total in plan_word_recovery, here over
    // all languages.
    std::vector<CountPiece> due_pieces = {
        {" AND due <= ", out.week_end}, {" AND last_review_at IS NOT NULL", {}}, {" AND suspended_at IS NULL", {}}};
    std::optional<std::string> no_language;
    out.due_count = co_await count_user_words(state, caller, due_pieces, no_language);
    co_return out;
}

}  // namespace pagelark::services::wordbook
