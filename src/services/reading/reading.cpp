/*
 * Keeps a user's reading records in the database: the status of each book with its finished
 * rounds, session wrap-ups and plans, plus the yearly report and the quote list drawn from them
 * and from note comments. Input is checked before the first query, so a refused request changes
 * nothing. A status change runs in one transaction that locks the note row, and points follow only
 * after the commit. Wrap-ups and plans work without such a lock: they look for a row, insert if
 * there is none, and turn to an update when a duplicate key shows that another request was faster.
 */
#include "services/reading/reading.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/users.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/reading/reading_settings.hpp"
#include "services/reading/text_fields.hpp"
#include "services/sharing/share_points.hpp"

namespace pagelark::services::reading {
namespace {

using std::chrono::year_month_day;

// Upper bound both for the page counts validate_wrapup accepts and for the points saturate_i32
// passes on.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kCompletionListLimit = 200;
constexpr std::int64_t kQuoteListLimit = 500;

// The title is optional because a NULL title must not fail the read; the yearly report shows it as
// an empty text.
struct FinishedRow {
    std::int64_t note_id = 0;
    db::OptTime finished_at;
    std::optional<std::string> title;
};
PAGELARK_RECORD(FinishedRow, note_id, finished_at, title)

std::int32_t saturate_i32(std::int64_t v) {
    // Values out of range stop at the nearer bound: 3000000000 becomes 2147483647, where a plain
    // cast would give a negative number.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), kInt32Max));
}

// ---- wrap-ups ----

using WrapupRow = std::tuple<std::int64_t, db::OptTime>;  // id, created_at

// Looks the key up per user, without the note. A key sent again for a different note therefore
// finds the old row, and update_wrapup then moves that row to the new note.
Task<std::optional<WrapupRow>> find_wrapup(Process& state, CallerId caller, const std::string& key) {
    co_return co_await state.pool.fetch_optional<WrapupRow>(
        "SELECT id, created_at FROM reading_wrapups WHERE user_id = ? AND session_key = ? LIMIT 1", caller, key);
}

// Replaces all the submitted fields, so one left out of a repeated send becomes NULL. The session
// key and created_at are kept. The row is chosen by id alone, so the id must come from
// find_wrapup, which has already limited it to the caller.
Task<void> update_wrapup(Process& state, ReadingWrapupId wrapup, NoteId note, const Wrapup& v) {
    co_await state.pool.execute(
        "UPDATE reading_wrapups SET note_id = ?, page = ?, total = ?, percent = ?, chapter = ?, takeaway = ?, "
        "next_intent = ?, minutes = ?, client_day = ?, tz = ?, updated_at = NOW() WHERE id = ?",
        note, v.page, v.total, v.percent, v.chapter, v.takeaway, v.next_intent, v.minutes, v.client_day, v.tz, wrapup);
}

// ---- plans ----

struct ReadingPlanRow {
    std::optional<year_month_day> target_date;
    std::optional<std::string> memo;
    db::OptTime updated_at;
};
PAGELARK_RECORD(ReadingPlanRow, target_date, memo, updated_at)

Task<std::optional<ReadingPlanRow>> load_reading_plan(Process& state, CallerId caller, NoteId note) {
    co_return co_await state.pool.fetch_optional<ReadingPlanRow>(
        "SELECT target_date, memo, updated_at FROM reading_plans WHERE user_id = ? AND note_id = ? LIMIT 1", caller,
        note);
}

// A missing row is not an error: the answer then carries the note's id and leaves the date, memo
// and update time empty.
PlanOut plan_out(const std::optional<ReadingPlanRow>& row, NoteId note) {
    PlanOut out;
    out.note_id = note.value;
    if (row) {
        if (row->target_date) out.target_date = format_date(*row->target_date);
        out.memo = row->memo;
        out.updated_at = row->updated_at;
    }
    return out;
}

// Writes both fields each time, so passing an empty date or memo clears the stored one.
Task<void> update_plan(Process& state, CallerId caller, NoteId note,
                       const std::optional<year_month_day>& date, const std::optional<std::string>& memo) {
    co_await state.pool.execute(
        "UPDATE reading_plans SET target_date = ?, memo = ?, updated_at = NOW() WHERE user_id = ? AND note_id = ?", date,
        memo, caller, note);
}

// The user's rows that `select` (ending in the user's condition) reads, of
// one note when the query names one, in `order_limit`'s order up to `limit`.
template <class Row>
Task<std::vector<Row>> fetch_user_rows(Process& state, std::string select, CallerId caller,
                                       std::string_view note_column, std::optional<std::int64_t> note_id,
                                       std::string_view order_limit, std::int64_t limit) {
    // Parameters must be added in the order of their question marks. For note 7 and limit 200 they
    // are caller, 7, 200, matching "user_id = ? AND note_id = ? ... LIMIT ?"; without a note the
    // middle one and its condition are both left out. note_column and order_limit become part of
    // the SQL text, so they must be fixed strings, never request input.
    db::Params params{caller};
    if (note_id) {
        select += fmt::format(" AND {} = ?", note_column);
        params.emplace_back(*note_id);
    }
    select += order_limit;
    params.emplace_back(limit);
    co_return co_await state.pool.fetch_all<Row>(select, std::move(params));
}

}  // namespace

// ---- status and completions ----

Task<std::vector<StatusOut>> list_reading_status(Process& state, CallerId caller) {
    // A book set to "none" has no row in this table, so it is absent from the list rather than
    // shown with that status.
    co_return co_await state.pool.fetch_all<StatusOut>(
        "SELECT note_id, status, finished_at FROM reading_status WHERE user_id = ?", caller);
}

Task<StatusOut> put_reading_status(Process& state, CallerId caller, NoteId path_note, StatusIn in) {
    // Counted before trimming, so blanks around the word use up part of the 16 characters.
    if (utf8::char_count(in.status) > 16) throw unprocessable("status 不能超过 16 字符");
    std::string status(utf8::trim(in.status));
    constexpr std::array<std::string_view, 4> kStatuses{"want", "reading", "done", "none"};
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
        throw unprocessable("status 只能是 want / reading / done / none");
    auto client_day = clean_client_day(in.client_day);
    auto tz = clean_optional_text(in.tz, 64, "tz");

    // The note's row lock orders concurrent changes of one book, so the
    // status row, the round and the "already done" test stay consistent.
    auto tx = co_await state.pool.begin();
    auto title = co_await tx.fetch_optional<std::string>(
        "SELECT title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1 FOR UPDATE", path_note,
        caller);
    if (!title) throw not_found("笔记未找到");

    if (status == "none") {
        // Only the status row goes. The finished rounds stay in reading_completions, so a book
        // marked done, then none, then done again continues with round 2 instead of starting over
        // at 1.
        co_await tx.execute("DELETE FROM reading_status WHERE user_id = ? AND note_id = ?", caller, path_note);
        co_await tx.commit();
        co_return StatusOut{path_note.value, std::move(status), std::nullopt};
    }

    auto current = co_await tx.fetch_optional<std::tuple<std::int64_t, std::string, db::OptTime>>(
        "SELECT id, status, finished_at FROM reading_status WHERE user_id = ? AND note_id = ? LIMIT 1 FOR UPDATE",
        caller, path_note);
    // Taken from the row before it is overwritten; after the update the old status could no longer
    // be told.
    const bool was_done = current && std::get<1>(*current) == "done";
    db::OptTime finished_at;
    if (status == "done") {
        // Sending "done" again keeps the first finishing time. Any other status leaves finished_at
        // empty, so going back to "reading" clears it and the next "done" gets a new time.
        if (current && std::get<2>(*current)) finished_at = std::get<2>(*current);
        else finished_at = now_cst_secs(state.clock);
    }
    if (current) {
        co_await tx.execute("UPDATE reading_status SET status = ?, finished_at = ?, updated_at = NOW() WHERE id = ?",
                            status, finished_at, std::get<0>(*current));
    } else {
        co_await tx.execute(
            "INSERT INTO reading_status (user_id, note_id, status, finished_at, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, NOW(), NOW())",
            caller, path_note, status, finished_at);
    }

    // Only the step into "done" counts: "reading", "done", "done" records one round, while "done",
    // "reading", "done" records two.
    const bool newly_done = status == "done" && !was_done;
    if (newly_done) {
        // Without earlier rounds MAX is NULL and COALESCE makes it 0, so the first round gets
        // number 1.
        auto last = co_await tx.fetch_one<std::int64_t>(
            "SELECT CAST(COALESCE(MAX(round_no), 0) AS SIGNED) FROM reading_completions WHERE user_id = ? AND "
            "note_id = ?",
            caller, path_note);
        try {
            co_await tx.execute(
                "INSERT INTO reading_completions (user_id, note_id, round_no, finished_at, client_day, tz, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, NOW())",
                caller, path_note, last + 1, finished_at, client_day, tz);
        } catch (const db::DbError& e) {
            // A round that already has its number taken is accepted as recorded. The duplicate key
            // undoes just this insert, so the status change above is still committed.
            if (!e.is_duplicate_key()) throw;
        }
    }
    co_await tx.commit();

    // Points come after the commit, so a failure while granting them cannot undo the status
    // change. A configured value below 1 turns the award off.
    const std::int64_t points = state.config.reading->book_done_points;
    if (newly_done && points >= 1) {
        std::string book = title->empty() ? std::string("未命名书籍") : std::move(*title);
        // The key names the book but not the round: rounds 1 and 2 of note 7 both use
        // "book_done:7".
        bool granted = co_await sharing::award_points_once(state, caller, saturate_i32(points),
                                                           fmt::format("book_done:{}", path_note.value), std::nullopt,
                                                           "读完《" + book + "》");
        // The cached user is dropped only when points were really granted, since otherwise nothing
        // about the user has changed.
        if (granted) invalidate_user_cache(state, caller);
    }
    co_return StatusOut{path_note.value, std::move(status), finished_at};
}

// The round number settles the order of rounds that share a finishing time, with the later round
// first.
Task<std::vector<CompletionOut>> list_reading_completions(Process& state, CallerId caller, NoteIdQuery q) {
    co_return co_await fetch_user_rows<CompletionOut>(
        state, "SELECT note_id, round_no, finished_at, client_day, tz FROM reading_completions WHERE user_id = ?",
        caller, "note_id", q.note_id, " ORDER BY finished_at DESC, round_no DESC LIMIT ?", kCompletionListLimit);
}

// ---- the yearly report ----

Task<AnnualOut> get_reading_annual(Process& state, CallerId caller, YearQuery q) {
    std::int64_t year = 0;
    if (q.year) {
        if (*q.year < 2000 || *q.year > 2100) throw unprocessable("year 需在 2000~2100 之间");
        year = *q.year;
    } else {
        // Uses the same clock source as the finishing times in put_reading_status, so around New
        // Year the default year matches the stamps it is compared with.
        auto today = year_month_day(std::chrono::floor<std::chrono::days>(now_cst(state.clock)));
        year = static_cast<int>(today.year());
    }
    // The range includes its start and excludes its end. For 2024 it runs from 2024-01-01 up to
    // but not including 2025-01-01, so the last second of December still counts.
    const db::DateTime start{static_cast<int>(year), 1, 1};
    const db::DateTime end{static_cast<int>(year) + 1, 1, 1};

    // Reads the current status, not the recorded rounds: a book finished this year and since set
    // back to "reading" is not in the report.
    auto finished = co_await state.pool.fetch_all<FinishedRow>(
        "SELECT rs.note_id, rs.finished_at, n.title FROM reading_status rs JOIN notes n ON n.id = rs.note_id "
        "WHERE rs.user_id = ? AND rs.status = 'done' AND rs.finished_at IS NOT NULL AND rs.finished_at >= ? AND "
        "rs.finished_at < ? AND n.deleted_at IS NULL ORDER BY rs.finished_at DESC",
        caller, start, end);

    std::unordered_map<std::int64_t, std::int64_t> per_book;
    // Skipped for an empty list, since "IN ()" is not valid SQL. With three books the parameters
    // are the caller and three ids, matching the user condition and three placeholders.
    if (!finished.empty()) {
        db::Params params{caller};
        for (const auto& row : finished) params.emplace_back(row.note_id);
        // Counts a book's quotes from all years, whereas year_quotes below counts those made in
        // the year across all live notes. The per-book numbers therefore need not add up to the
        // total.
        auto counts = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::int64_t>>(
            "SELECT note_id, COUNT(*) FROM note_comments WHERE user_id = ? AND parent_id IS NULL AND quote IS NOT "
            "NULL AND CHAR_LENGTH(TRIM(quote)) > 0 AND note_id IN (" +
                db::placeholders(finished.size()) + ") GROUP BY note_id",
            std::move(params));
        for (const auto& [note_id, n] : counts) per_book[note_id] = n;
    }

    auto year_quotes = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(c.id) FROM note_comments c JOIN notes n ON n.id = c.note_id WHERE c.user_id = ? AND "
        "c.parent_id IS NULL AND c.quote IS NOT NULL AND CHAR_LENGTH(TRIM(c.quote)) > 0 AND c.created_at >= ? AND "
        "c.created_at < ? AND n.deleted_at IS NULL",
        caller, start, end);

    // Shows the shelf as it stands now, whichever year was asked for.
    auto shelf = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
        "SELECT rs.status, COUNT(rs.id) FROM reading_status rs JOIN notes n ON n.id = rs.note_id WHERE "
        "rs.user_id = ? AND rs.status IN ('want', 'reading') AND n.deleted_at IS NULL GROUP BY rs.status",
        caller);
    std::int64_t want = 0, reading = 0;
    // The conditional picks the variable to assign to. The query returns no status besides these
    // two, so whatever is not "want" is "reading"; a status without books has no group and keeps
    // its 0.
    for (const auto& [status, n] : shelf) (status == "want" ? want : reading) = n;

    AnnualOut out{.year = year,
                  .finished = {},
                  .finished_count = static_cast<std::int64_t>(finished.size()),
                  .quote_count = year_quotes,
                  .reading_count = reading,
                  .want_count = want};
    out.finished.reserve(finished.size());
    for (auto& row : finished) {
        // Books without quotes have no row in the counts, so a failed look-up means 0. The loop
        // keeps the query's order, latest finish first.
        auto it = per_book.find(row.note_id);
        out.finished.push_back({row.note_id, row.finished_at, std::move(row.title).value_or(""),
                                it == per_book.end() ? 0 : it->second});
    }
    co_return out;
}

// ---- quotes ----

Task<std::vector<QuoteOut>> list_reading_quotes(Process& state, CallerId caller, NoteIdQuery q) {
    // The select text has to end in a condition, because fetch_user_rows may append " AND
    // c.note_id = ?" to it. Only top-level comments with a quote that is not blank are listed.
    co_return co_await fetch_user_rows<QuoteOut>(
        state,
        "SELECT c.id, c.note_id, n.title AS note_title, c.page_index, c.quote, c.body, c.claim_kind, c.created_at FROM "
        "note_comments c JOIN notes n ON n.id = c.note_id WHERE c.user_id = ? AND c.parent_id IS NULL AND c.quote IS "
        "NOT NULL AND CHAR_LENGTH(TRIM(c.quote)) > 0 AND n.deleted_at IS NULL",
        caller, "c.note_id", q.note_id, " ORDER BY c.created_at DESC LIMIT ?", kQuoteListLimit);
}

// ---- wrap-ups ----

Wrapup validate_wrapup(const WrapupIn& in) {
    // Length is measured before trimming, so eight blanks pass this test and are caught by the
    // empty test that follows.
    auto n = utf8::char_count(in.session_key);
    if (n < 8 || n > 64) throw unprocessable("session_key 长度需在 8~64 之间");
    auto key = utf8::trim(in.session_key);
    if (key.empty()) throw unprocessable("session_key 不能为空");
    if ((in.page && *in.page < 0) || (in.total && *in.total < 0)) throw unprocessable("page / total 不能为负");
    // The columns hold 32 bits; a larger count is refused rather than failing the write.
    if ((in.page && *in.page > kInt32Max) || (in.total && *in.total > kInt32Max))
        throw unprocessable("page / total 需在 0~2147483647 之间");
    if (in.percent && (*in.percent < 0 || *in.percent > 100)) throw unprocessable("percent 需在 0~100 之间");
    if (in.minutes && (*in.minutes < 0 || *in.minutes > 1440)) throw unprocessable("minutes 需在 0~1440 之间");
    Wrapup v;
    v.session_key = std::string(key);
    // The cast loses nothing because the checks above have limited all four numbers to 32 bits; a
    // new field must be checked there before it is narrowed here. An absent number stays absent
    // and is stored as NULL.
    auto narrow = [](const std::optional<std::int64_t>& x) -> std::optional<std::int32_t> {
        if (!x) return std::nullopt;
        return static_cast<std::int32_t>(*x);
    };
    v.page = narrow(in.page);
    v.total = narrow(in.total);
    v.percent = narrow(in.percent);
    v.minutes = narrow(in.minutes);
    v.chapter = clean_optional_text(in.chapter, 200, "chapter");
    v.takeaway = clean_optional_text(in.takeaway, 500, "takeaway");
    v.next_intent = clean_optional_text(in.next_intent, 300, "next_intent");
    v.client_day = clean_client_day(in.client_day);
    v.tz = clean_optional_text(in.tz, 64, "tz");
    return v;
}

// Sending the same session key again updates the one row instead of adding another, so a client
// can repeat a send whose answer it never got.
Task<Wrapup> post_reading_wrapup(Process& state, CallerId caller, LimitNoteIdQuery q, WrapupIn in) {
    if (!q.note_id) throw unprocessable("note_id 必填");
    const NoteId note{*q.note_id};
    Wrapup v = validate_wrapup(in);
    // The result is not used; the call stands here for what it refuses, ahead of any write.
    co_await load_owned_note_title(state, caller, note);

    auto found = co_await find_wrapup(state, caller, v.session_key);
    if (!found) {
        try {
            auto r = co_await state.pool.execute(
                "INSERT INTO reading_wrapups (user_id, note_id, session_key, page, total, percent, chapter, takeaway, "
                "next_intent, minutes, client_day, tz, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, NOW(), NOW())",
                caller, note, v.session_key, v.page, v.total, v.percent, v.chapter, v.takeaway, v.next_intent,
                v.minutes, v.client_day, v.tz);
            v.id = static_cast<std::int64_t>(r.last_insert_id);
            // The database sets created_at with NOW(), so the value has to be read back for the
            // answer.
            v.created_at = co_await state.pool.fetch_one<db::OptTime>(
                "SELECT created_at FROM reading_wrapups WHERE id = ? LIMIT 1", v.id);
            co_return v;
        } catch (const db::DbError& e) {
            if (!e.is_duplicate_key()) throw;
        }
        // A simultaneous first send of the same key won: this one updates its row.
        found = co_await find_wrapup(state, caller, v.session_key);
        // Reached when the insert hit a taken key but the second look-up finds nothing, for
        // example because the row was deleted in between.
        if (!found) throw internal_error("a wrap-up key reported as taken has no row");
    }
    // Takes over the stored id and creation time, so the answer to a repeated send shows when the
    // wrap-up was first made.
    std::tie(v.id, v.created_at) = *found;
    co_await update_wrapup(state, ReadingWrapupId{v.id}, note, v);
    co_return v;
}

Task<std::vector<Wrapup>> list_reading_wrapups(Process& state, CallerId caller, LimitNoteIdQuery q) {
    if (!q.note_id) throw unprocessable("note_id 必填");
    const std::int64_t limit = q.limit.value_or(10);
    // Limits outside the range are refused, not adjusted: 0 and 51 both fail, and a missing limit
    // means 10.
    if (limit < 1 || limit > 50) throw unprocessable("limit 需在 1~50 之间");
    co_return co_await state.pool.fetch_all<Wrapup>(
        "SELECT id, note_id, session_key, page, total, percent, chapter, takeaway, next_intent, minutes, client_day, "
        "tz, created_at FROM reading_wrapups WHERE user_id = ? AND note_id = ? ORDER BY created_at DESC, id DESC "
        "LIMIT ?",
        caller, *q.note_id, limit);
}

// ---- plans ----

Task<PlanOut> get_reading_plan(Process& state, CallerId caller, NoteId note) {
    auto row = co_await load_reading_plan(state, caller, note);
    co_return plan_out(row, note);
}

Task<PlanOut> put_reading_plan(Process& state, CallerId caller, NoteId path_note, PlanIn in) {
    std::optional<year_month_day> date;
    // An absent date is allowed and clears a stored one, while a date that is present but cannot
    // be parsed is refused before anything is written.
    if (in.target_date) {
        date = parse_calendar_day(utf8::trim(*in.target_date));
        if (!date) throw unprocessable("target_date 必须是 YYYY-MM-DD");
    }
    auto memo = clean_optional_text(in.memo, 300, "memo");
    co_await load_owned_note_title(state, caller, path_note);

    auto row = co_await load_reading_plan(state, caller, path_note);
    // Stays false both when a row was already there and when the insert lost to another request,
    // so one update below serves both cases. It also has to sit outside the handler, where
    // co_await is not allowed.
    bool inserted = false;
    if (!row) {
        try {
            co_await state.pool.execute(
                "INSERT INTO reading_plans (user_id, note_id, target_date, memo, created_at, updated_at) VALUES (?, "
                "?, ?, ?, NOW(), NOW())",
                caller, path_note, date, memo);
            inserted = true;
        } catch (const db::DbError& e) {
            // A simultaneous first plan of the same note won: update it below.
            if (!e.is_duplicate_key()) throw;
        }
    }
    if (!inserted) co_await update_plan(state, caller, path_note, date, memo);
    // Read again because updated_at is set by the database, so the answer shows what is stored.
    auto saved = co_await load_reading_plan(state, caller, path_note);
    co_return plan_out(saved, path_note);
}

Task<void> delete_reading_plan(Process& state, CallerId caller, NoteId note) {
    // Deleting a plan that does not exist matches no row and still succeeds, so the call can be
    // repeated.
    co_await state.pool.execute("DELETE FROM reading_plans WHERE user_id = ? AND note_id = ?", caller, note);
}

}  // namespace pagelark::services::reading
