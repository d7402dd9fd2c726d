// Rating and undo, the review queue and the statistics.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/users.hpp"
#include "services/sharing/share_points.hpp"
#include "services/wordbook/wordbook_settings.hpp"
#include "services/wordbook/words.hpp"

namespace pagelark::services::wordbook {
namespace {

namespace bj = boost::json;

// Built on the first call and kept for the life of the process. FOR UPDATE holds the row lock
// until the surrounding transaction ends, so this must run on the transaction and not on the pool.
// The user_id condition makes another user's card look like a missing one.
const std::string& locked_card_sql() {
    static const std::string sql =
        fmt::format("SELECT {} FROM words WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", kWordColumns);
    return sql;
}

// One review_logs row as undo_word_review reads it. The plain fields hold the card's state after
// the rating, the prev_ fields its state just before. Nearly everything is optional because the
// undo also copes with rows that lack the prev_ snapshot.
struct ReviewLogRow {
    std::int64_t id = 0;
    std::optional<std::string> client_event_id;
    std::optional<std::int32_t> rating;
    std::optional<float> easiness;
    std::optional<std::int32_t> interval;
    std::optional<std::string> due;
    db::OptTime created_at;
    std::optional<float> prev_easiness;
    std::optional<std::int32_t> prev_interval;
    std::optional<std::string> prev_due;
    std::optional<std::int32_t> prev_repetitions, prev_lapses;
    db::OptTime prev_last_review_at;
    std::optional<std::string> prev_first_reviewed_on;
};
// Names the same columns in the same order as the SELECT in undo_word_review; change the two
// together.
PAGELARK_RECORD(ReviewLogRow, id, client_event_id, rating, easiness, interval, due, created_at, prev_easiness,
                prev_interval, prev_due, prev_repetitions, prev_lapses, prev_last_review_at, prev_first_reviewed_on)

// The card's review state as the review writes it and the undo restores it.
Task<void> write_review_state(db::Executor& ex, CallerId caller, const WordRow& row) {
    // Both callers pass their open transaction, so the card and its log row change together or not
    // at all. The word interval is a reserved word in MySQL and needs the backticks.
    co_await ex.execute(
        "UPDATE words SET easiness = ?, `interval` = ?, repetitions = ?, lapses = ?, due = ?, last_review_at = ?, "
        "first_reviewed_on = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        static_cast<double>(row.easiness), row.interval, row.repetitions, row.lapses, row.due, row.last_review_at,
        row.first_reviewed_on, row.id, caller);
}

// Reads the card afresh through the pool, so it must run after the caller's transaction has ended;
// otherwise the answer would show the state before the rating. Replayed ratings come through here
// too, with 0 points.
Task<ReviewOut> review_answer(Process& state, CallerId caller, WordId word, std::int64_t awarded) {
    auto row = co_await load_word_card(state, caller, word);
    // The card is awaited on its own: a co_await inside the braces of an
    // aggregate is miscompiled by GCC 12 (its temporary is destroyed twice).
    auto card = co_await single_word_card(state, caller, row);
    co_return ReviewOut{awarded, std::move(card)};
}

// Midnight of a "%Y-%m-%d" date that the server wrote itself.
WallTime day_start(std::string_view day) {
    auto d = parse_ymd(day);
    if (!d) throw internal_error(fmt::format("time data '{}' does not match format '%Y-%m-%d'", day));
    // Takes the day count over as wall-clock time without any zone shift: "2024-03-05" becomes
    // 2024-03-05 00:00 local, comparable with the stored created_at values.
    return std::chrono::local_days(std::chrono::sys_days(*d).time_since_epoch());
}

// The modes flip and ec, a null mode and unknown values all count as "recognize". The returned
// views point at string literals, which lets compute_word_stats use them as map keys without
// copying.
std::string_view skill_of(const std::optional<std::string>& mode) {
    if (mode && *mode == "ce") return "spell";
    if (mode && *mode == "listen") return "listen";
    return "recognize";
}

// Turns NaN and infinity into null, so that a ratio without a meaningful value is reported as
// absent.
std::optional<double> rounded_or_null(double x) {
    double r = round4(x);
    if (!std::isfinite(r)) return std::nullopt;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- review and undo

Task<ReviewOut> review_word(Process& state, CallerId caller, WordId word, ReviewIn in) {
    if (in.rating < 1 || in.rating > 4) throw unprocessable("rating 需在 1~4 之间");
    if (in.mode != "flip" && in.mode != "ec" && in.mode != "ce" && in.mode != "listen")
        throw unprocessable("mode 只能是 flip / ec / ce / listen");
    std::optional<std::string> event_id = in.client_event_id;
    // An empty id counts as no id and is stored as NULL. A unique key accepts many NULLs, whereas
    // two empty strings of one user would collide and the second rating would be taken for a
    // replay.
    if (event_id && event_id->empty()) event_id.reset();
    if (event_id && utf8::char_count(*event_id) > 64) throw unprocessable("client_event_id 不能超过 64 字符");
    auto today = today_cst_string(state.clock);

    // Quick path for a repeated request: if this user's event id is already logged, the card is
    // returned as it stands, with no new scheduling and no points. Two requests arriving together
    // can both pass this check; the unique key at the INSERT settles that case.
    if (event_id) {
        auto seen = co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT id FROM review_logs WHERE user_id = ? AND client_event_id = ? LIMIT 1", caller, *event_id);
        if (seen) co_return co_await review_answer(state, caller, word, 0);
    }
    co_await load_word_card(state, caller, word);

    // The card is read again under its row lock: two ratings of one card
    // schedule one after the other, each from the state the other left.
    auto tx = co_await state.pool.begin();
    // The card may have been deleted since the unlocked read above, hence the second check for a
    // missing row.
    auto locked = co_await tx.fetch_optional<WordRow>(locked_card_sql(), word, caller);
    if (!locked) throw not_found("单词卡不存在");
    WordRow row = std::move(*locked);
    // Must be taken before first_reviewed_on and the schedule change below, since the prev_
    // columns of the log are filled from it and the undo restores exactly these values.
    const WordRow before = clone_word_row(row);
    // Has to run before last_review_at is set. A card that was reviewed earlier but has no first
    // date keeps it empty, so it is not counted as introduced today and takes nothing from the
    // daily allowance of new cards.
    if (!row.first_reviewed_on && !row.last_review_at) row.first_reviewed_on = today;
    schedule_word_review(row, in.rating, today);
    auto now = now_cst(state.clock);
    // The same instant goes into the log's created_at, which is why the undo can take
    // last_review_at from an earlier log row.
    row.last_review_at = now;
    co_await write_review_state(tx, caller, row);

    // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and
    // the rollback happens after it.
    bool replay = false;
    try {
        co_await tx.execute(
            "INSERT INTO review_logs (user_id, word_id, rating, mode, hint_used, easiness, `interval`, due, "
            "client_event_id, created_at, prev_easiness, prev_interval, prev_due, prev_repetitions, prev_lapses, "
            "prev_last_review_at, prev_first_reviewed_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            caller, row.id, in.rating, in.mode, in.hint_used, static_cast<double>(row.easiness), row.interval, row.due,
            event_id, now, static_cast<double>(before.easiness), before.interval, before.due, before.repetitions,
            before.lapses, before.last_review_at, before.first_reviewed_on);
    } catch (const db::DbError& e) {
        // The unique (user, event id) key: the same rating committed by
        // another request meanwhile.
        if (!e.is_duplicate_key()) throw;
        replay = true;
    }
    if (replay) {
        // Also discards the card update made just above. Without the rollback a single event could
        // move the schedule twice.
        co_await tx.rollback();
        co_return co_await review_answer(state, caller, word, 0);
    }
    co_await tx.commit();

    std::int64_t awarded = 0;
    // Runs after the commit, so a failure while awarding leaves the rating in place. An amount of
    // 0 or less switches the award off.
    const std::int64_t amount = state.config.wordbook->vocab_checkin_points;
    if (amount > 0) {
        // The reason string carries the date, which separates one day's award from the next.
        // compute_word_stats looks for the same string in point_logs, so both must keep the same
        // format. If nothing is granted, awarded stays 0.
        auto granted =
            co_await sharing::award_points_once(state, caller, static_cast<std::int32_t>(amount),
                                                "vocab_checkin:" + today, std::nullopt, "完成今日记单词复习");
        if (granted) {
            invalidate_user_cache(state, caller);
            awarded = amount;
        }
    }
    co_return co_await review_answer(state, caller, word, awarded);
}

// Takes back the newest rating of a card, named by its event id. The earlier state comes from the
// first source available: the prev_ snapshot of the log row, the preceding log row, or the
// defaults of a card never reviewed. Points already awarded are not touched.
Task<UndoOut> undo_word_review(Process& state, CallerId caller, WordId word, ReviewUndoIn in) {
    // The id is required here, whereas review_word accepts a rating without one. A rating stored
    // without an id therefore cannot be named for undo.
    auto n = utf8::char_count(in.client_event_id);
    if (n < 1 || n > 64) throw unprocessable("client_event_id 长度需在 1~64 之间");
    co_await load_word_card(state, caller, word);

    // Card first, then its log, both under the card's lock: a rating that
    // lands meanwhile waits, so the popped row is really the newest.
    auto tx = co_await state.pool.begin();
    auto locked = co_await tx.fetch_optional<WordRow>(locked_card_sql(), word, caller);
    if (!locked) throw not_found("单词卡不存在");
    WordRow row = std::move(*locked);
    // Fetches the card's whole history, not just the last row, because the fallback below recounts
    // repetitions and lapses from it. Ordering by id puts the newest rating at the end.
    auto logs = co_await tx.fetch_all<ReviewLogRow>(
        "SELECT id, client_event_id, rating, easiness, `interval`, due, created_at, prev_easiness, prev_interval, "
        "prev_due, prev_repetitions, prev_lapses, prev_last_review_at, prev_first_reviewed_on FROM review_logs WHERE "
        "user_id = ? AND word_id = ? ORDER BY id ASC",
        caller, word);
    // The list size stands for "not found". With an empty history target stays 0, equal to the
    // size, so the not-found check throws before the next line computes size() - 1.
    std::size_t target = logs.size();
    // Testing before decrementing lets the unsigned index run from the last element down to 0
    // without wrapping.
    for (std::size_t i = logs.size(); i-- > 0;) {
        if (logs[i].client_event_id && *logs[i].client_event_id == in.client_event_id) {
            target = i;
            break;
        }
    }
    if (target == logs.size()) throw not_found("没有找到可撤销的复习记录");
    // With three logs, an id found at index 1 is refused, because restoring the state before it
    // would silently drop the rating at index 2.
    if (target != logs.size() - 1) throw conflict("只能撤销这张卡最近一次评分");
    const ReviewLogRow& t = logs[target];
    auto today = today_cst_string(state.clock);

    // review_word writes prev_easiness with each log row, so its presence tells that the snapshot
    // exists. Other snapshot values may still be null and get defaults.
    if (t.prev_easiness) {
        row.easiness = *t.prev_easiness;
        row.interval = t.prev_interval.value_or(0);
        row.due = t.prev_due && !t.prev_due->empty() ? *t.prev_due : today;
        row.repetitions = t.prev_repetitions.value_or(0);
        row.lapses = t.prev_lapses.value_or(0);
        row.last_review_at = t.prev_last_review_at;
        // Undoing a first rating puts the empty date back, so build_word_queue no longer counts
        // the card as introduced today and its place in the daily allowance is free again.
        row.first_reviewed_on = t.prev_first_reviewed_on;
    } else if (target > 0) {
        // Without a snapshot, the state that the previous rating left is taken as the state before
        // this one. The first review date stays as it is, since an earlier rating remains.
        const ReviewLogRow& p = logs[target - 1];
        row.easiness = p.easiness.value_or(2.5f);
        row.interval = p.interval.value_or(0);
        row.due = p.due && !p.due->empty() ? *p.due : today;
        row.last_review_at = p.created_at;
        // Recounts from the ratings before the undone one: 1 adds a lapse and restarts the run,
        // anything else extends it. Earlier ratings 3, 1, 4 give repetitions 1 and lapses 1.
        std::int32_t reps = 0, lapses = 0;
        for (std::size_t i = 0; i < target; ++i) {
            if (logs[i].rating == 1) {
                ++lapses;
                reps = 0;
            } else {
                ++reps;
            }
        }
        row.repetitions = reps;
        row.lapses = lapses;
    } else {
        // The undone rating was the only one, so the card goes back to never reviewed. Clearing
        // last_review_at is what moves it from the due list to the new-card candidates.
        row.easiness = 2.5f;
        row.interval = 0;
        row.repetitions = 0;
        row.lapses = 0;
        row.due = row.created_at ? format_date(*row.created_at) : today;
        row.last_review_at.reset();
        row.first_reviewed_on.reset();
    }
    // Removing the row makes the preceding rating the newest, so it can be undone next, and frees
    // the event id for reuse. It shares the transaction with the card update, so the log and the
    // card cannot disagree.
    co_await tx.execute("DELETE FROM review_logs WHERE id = ? AND user_id = ?", t.id, caller);
    co_await write_review_state(tx, caller, row);
    co_await tx.commit();

    auto fresh = co_await load_word_card(state, caller, word);
    auto card = co_await single_word_card(state, caller, fresh);
    co_return UndoOut{std::move(card)};
}

// ---------------------------------------------------------------- queue

Task<WordQueue> build_word_queue(Process& state, CallerId caller, QueueQuery query) {
    if (query.language && !is_word_language(*query.language)) throw unprocessable("language 只能是 en / ko / ja");
    check_word_text_length(query.book_key, 64, "book_key");
    // The allowance is per day, not per request: cards already introduced today are subtracted
    // from it further down.
    const std::int64_t new_limit = query.new_limit.value_or(20);
    if (new_limit < 1 || new_limit > 100) throw unprocessable("new_limit 需在 1~100 之间");
    auto today = today_cst_string(state.clock);

    // Shared by the list and the count so that both describe the same set of cards. Requiring
    // last_review_at keeps never-reviewed cards out, even if their due date has passed; those are
    // offered as new cards instead.
    auto due_scope = [&](std::string head) {
        SqlBuild q{std::move(head), {}};
        q.bind(" WHERE user_id = ", caller);
        q.bind(" AND due <= ", today);
        q.sql += " AND last_review_at IS NOT NULL AND suspended_at IS NULL";
        push_language_book_filters(q, query.language, query.book_key);
        return q;
    };
    auto due_q = due_scope(fmt::format("SELECT {} FROM words", kWordColumns));
    // Sorting by due puts equal dates next to each other, which shuffle_due_ties relies on, and
    // the id gives the shuffle a fixed starting order.
    due_q.sql += " ORDER BY due ASC, id ASC LIMIT 200";
    auto due_rows = co_await state.pool.fetch_all<WordRow>(due_q.sql, std::move(due_q.params));
    shuffle_due_ties(due_rows, caller, today);
    // Counted apart from the list because of its limit: with 350 cards due, 200 are returned and
    // due_count is 350.
    auto count_q = due_scope("SELECT COUNT(*) FROM words");
    auto due_count = co_await state.pool.fetch_one<std::int64_t>(count_q.sql, std::move(count_q.params));

    // Filtered by language but not by book, so cards introduced from one book use up the allowance
    // for the others as well.
    SqlBuild intro{"SELECT COUNT(*) FROM words", {}};
    intro.bind(" WHERE user_id = ", caller);
    intro.bind(" AND first_reviewed_on = ", today);
    intro.sql += " AND suspended_at IS NULL";
    if (query.language) intro.bind(" AND language = ", *query.language);
    auto introduced = co_await state.pool.fetch_one<std::int64_t>(intro.sql, std::move(intro.params));
    // With a limit of 20 and 13 cards introduced, 7 remain; with 25 introduced the result is held
    // at 0 and not negative.
    const std::int64_t new_remaining = std::max<std::int64_t>(new_limit - introduced, 0);

    SqlBuild cand{"SELECT id FROM words", {}};
    cand.bind(" WHERE user_id = ", caller);
    cand.sql += " AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL AND suspended_at IS NULL";
    push_language_book_filters(cand, query.language, query.book_key);
    cand.sql += " ORDER BY id ASC";
    // All candidate ids are read, without a limit, because the draw below is meant to cover all of
    // them. The full cards are loaded later, just for the ids that were picked.
    auto ids = co_await state.pool.fetch_all<std::int64_t>(cand.sql, std::move(cand.params));
    const auto candidates = static_cast<std::int64_t>(ids.size());
    if (ids.size() >= 2) {
        // Seeded from the user and the date, so reloading the queue with the same candidates gives
        // the same cards in the same order.
        auto gen = seed_text_generator(new_cards_seed(caller, today));
        gen.shuffle(ids);
    }
    // Must follow the shuffle. Cutting first would leave the lowest ids as the daily pick.
    if (static_cast<std::int64_t>(ids.size()) > new_remaining) ids.resize(static_cast<std::size_t>(new_remaining));

    std::vector<WordRow> rows = std::move(due_rows);
    // Marks where the due cards end and the new ones begin in the joined list; the split at the
    // end depends on it.
    const std::size_t due_n = rows.size();
    if (!ids.empty()) {
        auto by_id = co_await load_word_cards_by_id(state, ids, std::nullopt);
        // Walks the ids, not the map, to keep the shuffled order. A card deleted since the id
        // query is simply left out.
        for (auto id : ids) {
            auto it = by_id.find(id);
            if (it == by_id.end()) continue;
            rows.push_back(std::move(it->second));
            by_id.erase(it);
        }
    }

    const WallTime start = day_start(today);
    // Counts ratings, not distinct words, in the half-open range from midnight to the next
    // midnight. A card rated three times today adds 3.
    std::int64_t learned_today = 0;
    if (query.language) {
        learned_today = co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM review_logs rl JOIN words w ON w.id = rl.word_id WHERE rl.user_id = ? AND "
            "rl.created_at >= ? AND rl.created_at < ? AND w.language = ?",
            caller, start, start + std::chrono::days(1), *query.language);
    } else {
        learned_today = co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM review_logs WHERE user_id = ? AND created_at >= ? AND created_at < ?", caller, start,
            start + std::chrono::days(1));
    }

    auto extras = co_await load_word_senses_and_occurrences(state, rows, caller);
    auto cards = build_word_cards(rows, std::move(extras), today);
    std::vector<WordCard> due, fresh;
    // Relies on build_word_cards returning the cards in the order of rows, one for each row.
    for (std::size_t i = 0; i < cards.size(); ++i) (i < due_n ? due : fresh).push_back(std::move(cards[i]));

    // The initializer is positional, so its order must follow the fields of WordQueue. With 7
    // places left but 3 candidates, the new-card count is 3 while new_remaining stays 7.
    co_return WordQueue{std::move(due),   due_count, introduced, learned_today, std::move(fresh),
                        std::min(new_remaining, candidates), new_remaining};
}

// ---------------------------------------------------------------- statistics

Task<WordStats> compute_word_stats(Process& state, CallerId caller, StatsQuery query) {
    if (query.language && !is_word_language(*query.language)) throw unprocessable("language 只能是 en / ko / ja");
    const std::int64_t days = query.days.value_or(30);
    if (days < 7 || days > 120) throw unprocessable("days 需在 7~120 之间");
    const auto& language = query.language;

    // Read once, with the day values below derived from it, so a request running over midnight
    // does not mix two days.
    const WallTime now = now_cst(state.clock);
    const std::string today = format_date(now);
    const auto today_date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
    // The window includes today: for 30 days it starts at midnight 29 days ago.
    const WallTime first_day = std::chrono::floor<std::chrono::days>(now - std::chrono::days(days - 1));
    const WallTime today_start = std::chrono::floor<std::chrono::days>(now);

    // The extra text goes into the statement as it is, so pass literals and bind values instead.
    // The lambda is a coroutine that captures by reference, and its calls are awaited on the spot
    // while those variables are alive.
    auto count_words = [&](std::string_view extra) -> Task<std::int64_t> {
        SqlBuild q{"SELECT COUNT(*) FROM words", {}};
        q.bind(" WHERE user_id = ", caller);
        q.sql += extra;
        if (language) q.bind(" AND language = ", *language);
        co_return co_await state.pool.fetch_one<std::int64_t>(q.sql, std::move(q.params));
    };
    auto total = co_await count_words("");
    auto learned = co_await count_words(" AND last_review_at IS NOT NULL");

    // Uses the same conditions as the due cards of build_word_queue, minus the book filter; keep
    // the two in step or the page and the queue will show different numbers.
    SqlBuild due_q{"SELECT COUNT(*) FROM words", {}};
    due_q.bind(" WHERE user_id = ", caller);
    due_q.bind(" AND due <= ", today);
    due_q.sql += " AND last_review_at IS NOT NULL AND suspended_at IS NULL";
    if (language) due_q.bind(" AND language = ", *language);
    auto due_today = co_await state.pool.fetch_one<std::int64_t>(due_q.sql, std::move(due_q.params));

    SqlBuild new_q{"SELECT COUNT(*) FROM words", {}};
    new_q.bind(" WHERE user_id = ", caller);
    new_q.bind(" AND created_at >= ", today_start);
    new_q.bind(" AND created_at < ", today_start + std::chrono::days(1));
    if (language) new_q.bind(" AND language = ", *language);
    auto new_today = co_await state.pool.fetch_one<std::int64_t>(new_q.sql, std::move(new_q.params));

    using WindowRow = std::tuple<db::OptTime, std::optional<std::int32_t>, std::int64_t, std::optional<std::string>,
                                 std::optional<bool>>;
    std::vector<WindowRow> window;
    if (language) {
        window = co_await state.pool.fetch_all<WindowRow>(
            "SELECT rl.created_at, rl.rating, rl.word_id, rl.mode, rl.hint_used FROM review_logs rl JOIN words w ON "
            "w.id = rl.word_id WHERE rl.user_id = ? AND rl.created_at >= ? AND w.language = ? ORDER BY rl.id ASC",
            caller, first_day, *language);
    } else {
        window = co_await state.pool.fetch_all<WindowRow>(
            "SELECT created_at, rating, word_id, mode, hint_used FROM review_logs WHERE user_id = ? AND created_at >= ? "
            "ORDER BY id ASC",
            caller, first_day);
    }

    struct Tally {
        std::int64_t n = 0, ok = 0;
    };
    // A word's earliest rating today. Later ratings of the same word count as re-answers and leave
    // the first-attempt accuracy alone.
    struct FirstAttempt {
        WallTime at;
        std::int32_t rating;
        bool hint;
    };
    std::unordered_map<std::string, Tally> per_day;
    std::map<std::string_view, Tally> per_skill;
    std::unordered_map<std::int64_t, FirstAttempt> first_attempts;
    // Word ids in the order they first turn up today; they become the IN list of the query for
    // newly learned words.
    std::vector<std::int64_t> first_order;
    Tally overall;
    std::int64_t today_reviews = 0;
    for (const auto& [created_at, rating_opt, word_id, mode, hint_opt] : window) {
        if (!created_at) continue;
        // A missing rating counts as a review but not as a correct one. Correct means 3 or 4, so a
        // 2 lowers retention although the scheduler does not treat it as a lapse.
        const std::int32_t rating = rating_opt.value_or(0);
        const bool correct = rating >= 3;
        const bool hint = hint_opt.value_or(false);
        auto day = format_date(*created_at);
        auto& d = per_day[day];
        ++d.n;
        ++overall.n;
        if (correct) {
            ++d.ok;
            ++overall.ok;
        }
        if (day == today) {
            ++today_reviews;
            auto it = first_attempts.find(word_id);
            if (it == first_attempts.end()) {
                first_attempts.emplace(word_id, FirstAttempt{*created_at, rating, hint});
                first_order.push_back(word_id);
            } else if (*created_at < it->second.at) {
                it->second = FirstAttempt{*created_at, rating, hint};
            }
        }
        auto& s = per_skill[skill_of(mode)];
        ++s.n;
        if (correct) ++s.ok;
    }

    WordStats out;
    // Emits one entry per day, oldest first and ending with today, including days without reviews.
    // Those have null retention and no small-sample flag; the flag marks 1 to 4 reviews. A day
    // with 3 correct of 4 gives 0.75, flagged.
    for (std::int64_t i = 0; i < days; ++i) {
        auto day = format_date(today_start - std::chrono::days(days - 1 - i));
        Tally t;
        if (auto it = per_day.find(day); it != per_day.end()) t = it->second;
        std::optional<double> retention;
        if (t.n > 0) retention = rounded_or_null(static_cast<double>(t.ok) / static_cast<double>(t.n));
        out.retention.push_back({t.ok, std::move(day), t.n >= 1 && t.n <= 4, retention, t.n});
    }

    const auto unique_words = static_cast<std::int64_t>(first_attempts.size());
    std::int64_t hint_first = 0, plain_first = 0, plain_correct = 0;
    // First attempts made with a hint are counted apart and left out of the accuracy. Of 10 words
    // with 2 hinted and 6 of the other 8 correct, the accuracy is 0.75.
    for (const auto& [id, a] : first_attempts) {
        if (a.hint) {
            ++hint_first;
        } else {
            ++plain_first;
            if (a.rating >= 3) ++plain_correct;
        }
    }

    std::int64_t new_learned = 0;
    // An empty IN () list is not valid SQL, so the query is skipped on a day without reviews. It
    // looks at the word's whole history, not the window, because a word is new only if its
    // earliest log falls on today.
    if (!first_order.empty()) {
        db::Params params{caller};
        for (auto id : first_order) params.emplace_back(id);
        auto firsts = co_await state.pool.fetch_all<std::tuple<std::int64_t, db::OptTime>>(
            "SELECT word_id, MIN(created_at) FROM review_logs WHERE user_id = ? AND word_id IN (" +
                db::placeholders(first_order.size()) + ") GROUP BY word_id",
            std::move(params));
        std::vector<std::pair<std::int64_t, db::OptTime>> pairs;
        for (auto& [id, t] : firsts) pairs.emplace_back(id, t);
        new_learned = count_first_reviewed_today(pairs, today);
    }

    // wilson_interval divides by n, so it must not be called with 0.
    if (overall.n >= 1) {
        auto w = wilson_interval(overall.ok, overall.n);
        out.retention_overall = RetentionOverall{w.hi, w.lo, overall.n, overall.ok, w.value};
    }

    // Reports the three skills in a fixed order even when one has no reviews; the last value flags
    // fewer than 5 answers. The names must match those returned by skill_of.
    for (std::string_view skill : {"recognize", "spell", "listen"}) {
        Tally t;
        if (auto it = per_skill.find(skill); it != per_skill.end()) t = it->second;
        double accuracy = t.n > 0 ? round4(static_cast<double>(t.ok) / static_cast<double>(t.n)) : 0.0;
        out.mastery.push_back({accuracy, t.n, t.ok, std::string(skill), t.n < 5});
    }

    // Covers tomorrow through the seventh day ahead. GROUP BY yields no row for a day without
    // cards, so the loop below fills in 0 for it.
    auto end_day = format_date(now + std::chrono::days(7));
    SqlBuild fq{"SELECT due, COUNT(*) FROM words", {}};
    fq.bind(" WHERE user_id = ", caller);
    fq.bind(" AND due > ", today);
    fq.bind(" AND due <= ", end_day);
    fq.sql += " AND suspended_at IS NULL";
    if (language) fq.bind(" AND language = ", *language);
    fq.sql += " GROUP BY due";
    auto forecast_rows = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(fq.sql, std::move(fq.params));
    std::unordered_map<std::string, std::int64_t> forecast_map;
    for (auto& [due, n] : forecast_rows) forecast_map[due] = n;
    for (int k = 1; k <= 7; ++k) {
        auto day = format_date(now + std::chrono::days(k));
        auto it = forecast_map.find(day);
        out.forecast.push_back({it == forecast_map.end() ? 0 : it->second, std::move(day)});
    }

    // Not limited to the window, since the best streak may lie anywhere in the history. DATE() of
    // a null time is null, hence the optional.
    std::vector<std::optional<std::chrono::year_month_day>> day_rows;
    if (language) {
        day_rows = co_await state.pool.fetch_all<std::optional<std::chrono::year_month_day>>(
            "SELECT DISTINCT DATE(rl.created_at) FROM review_logs rl JOIN words w ON w.id = rl.word_id WHERE "
            "rl.user_id = ? AND w.language = ?",
            caller, *language);
    } else {
        day_rows = co_await state.pool.fetch_all<std::optional<std::chrono::year_month_day>>(
            "SELECT DISTINCT DATE(created_at) FROM review_logs WHERE user_id = ?", caller);
    }
    std::vector<std::chrono::year_month_day> review_days;
    for (const auto& d : day_rows)
        if (d) review_days.push_back(*d);
    // The query has no ORDER BY, and compute_review_streaks takes the first element as the
    // earliest day.
    std::sort(review_days.begin(), review_days.end());

    std::optional<std::string> settings;
    try {
        auto row = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", caller);
        if (row) settings = std::move(*row);
    } catch (const db::DbError&) {
        // Unreadable settings mean no rest days, not a failed page.
    }
    auto rest_days = parse_rest_days(settings);
    std::set<int> rest_weekdays;
    // Shifts the stored numbering, where Sunday is 0, to the one used by compute_review_streaks,
    // where Monday is 0: 0 becomes 6, 1 becomes 0 and 6 becomes 5.
    for (int d : rest_days) rest_weekdays.insert((d + 6) % 7);
    out.rest_days = std::move(rest_days);
    const int today_weekday = static_cast<int>(std::chrono::weekday(std::chrono::sys_days(today_date)).iso_encoding()) - 1;
    auto [streak, best] = compute_review_streaks(review_days, today_date, rest_weekdays);

    auto checkins = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND reason = ?", caller, "vocab_checkin:" + today);

    out.best_streak = best;
    out.checkin_awarded = checkins > 0;
    out.due_today = due_today;
    out.learned = learned;
    out.new_today = new_today;
    out.rest_today = rest_weekdays.contains(today_weekday);
    out.streak = streak;
    // Stays null when there were no first attempts without a hint, which avoids dividing by zero.
    if (plain_first > 0)
        out.today_first_accuracy = rounded_or_null(static_cast<double>(plain_correct) / static_cast<double>(plain_first));
    out.today_first_attempts = unique_words;
    out.today_hint_first = hint_first;
    out.today_new_learned = new_learned;
    // Ratings beyond the first for each word: 12 reviews of 9 words give 3.
    out.today_reanswers = std::max<std::int64_t>(today_reviews - unique_words, 0);
    out.today_reviews = today_reviews;
    out.today_unique_words = unique_words;
    out.total = total;
    co_return out;
}

}  // namespace pagelark::services::wordbook
