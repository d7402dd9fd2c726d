/*
 * Declares the request bodies, queries and answers of the reading operations, and the coroutines
 * that turn one into the other. An operation gets the process state, the caller and, where it
 * needs them, a note id, a query and a body. A wrap-up body passes through validate_wrapup, which
 * turns the loosely typed WrapupIn into the Wrapup that is stored and answered. Optional members
 * keep "not sent" or "not set" apart from a zero or an empty text.
 */
#pragma once
// Reading status, completions, the yearly report, quotes, wrap-ups and plans
// of a signed-in user's book notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/typed_body.hpp"
#include "core/time.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::reading {

// The status is the one member a body must carry by type; the time zone and the client's own day
// may be missing.
struct StatusIn {
    static constexpr std::string_view kTypeName = "StatusIn";
    std::string status;
    std::optional<std::string> tz;
    std::optional<std::string> client_day;
};
// PAGELARK_RECORD names the members again in declaration order, here and below, so a member added
// to a struct has to be added to its list as well.
PAGELARK_RECORD(StatusIn, status, tz, client_day)

struct WrapupIn {
    static constexpr std::string_view kTypeName = "WrapupIn";
    std::string session_key;
    // The numbers arrive as 64-bit values while Wrapup holds 32-bit ones, so validate_wrapup has
    // to check their range before narrowing them.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> percent;
    std::optional<std::string> chapter;
    std::optional<std::string> takeaway;
    std::optional<std::string> next_intent;
    std::optional<std::int64_t> minutes;
    std::optional<std::string> client_day;
    std::optional<std::string> tz;
};
PAGELARK_RECORD(WrapupIn, session_key, page, total, percent, chapter, takeaway, next_intent, minutes, client_day, tz)

struct PlanIn {
    static constexpr std::string_view kTypeName = "PlanIn";
    // Both members are optional, so a body with a date alone, a memo alone or neither still has a
    // valid type.
    std::optional<std::string> target_date;
    std::optional<std::string> memo;
};
PAGELARK_RECORD(PlanIn, target_date, memo)

struct NoteIdQuery {
    // Shared by the completions and the quotes lists, where the note is an optional part of the
    // query.
    std::optional<std::int64_t> note_id;
};
PAGELARK_RECORD(NoteIdQuery, note_id)

struct LimitNoteIdQuery {
    // Taken both by the wrap-up list and by post_reading_wrapup, so a change here reaches the two
    // routes.
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> note_id;
};
PAGELARK_RECORD(LimitNoteIdQuery, limit, note_id)

struct YearQuery {
    std::optional<std::int64_t> year;
};
PAGELARK_RECORD(YearQuery, year)

// A book's reading status as answered.
struct StatusOut {
    std::int64_t note_id = 0;
    std::string status;
    std::optional<WallTime> finished_at;
};
PAGELARK_RECORD(StatusOut, note_id, status, finished_at)

// One finished round of a book, as stored and answered.
struct CompletionOut {
    std::int64_t note_id = 0;
    std::int32_t round_no = 0;
    std::optional<WallTime> finished_at;
    std::optional<std::string> client_day, tz;
};
PAGELARK_RECORD(CompletionOut, note_id, round_no, finished_at, client_day, tz)

struct AnnualBookOut {
    std::int64_t note_id = 0;
    std::optional<WallTime> finished_at;
    std::string title;
    std::int64_t quote_count = 0;
};
PAGELARK_RECORD(AnnualBookOut, note_id, finished_at, title, quote_count)

struct AnnualOut {
    std::int64_t year = 0;
    std::vector<AnnualBookOut> finished;
    // A number of its own beside the finished list, so whoever fills the record has to keep the
    // two in step.
    std::int64_t finished_count = 0;
    std::int64_t quote_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t want_count = 0;
};
PAGELARK_RECORD(AnnualOut, year, finished, finished_count, quote_count, reading_count, want_count)

// A quoted passage of a book note, as stored and answered.
struct QuoteOut {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::optional<std::string> note_title;
    std::int32_t page_index = 0;
    std::string quote;
    std::string body;
    std::optional<std::string> claim_kind;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(QuoteOut, id, note_id, note_title, page_index, quote, body, claim_kind, created_at)

// A wrap-up as stored and answered; validate_wrapup fills all but id and
// created_at, and its integers fit 32 bits.
struct Wrapup {
    std::int64_t id = 0;
    std::string session_key;
    std::optional<std::int32_t> page, total, percent;
    std::optional<std::string> chapter, takeaway, next_intent;
    std::optional<std::int32_t> minutes;
    std::optional<std::string> client_day, tz;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(Wrapup, id, session_key, page, total, percent, chapter, takeaway, next_intent, minutes, client_day,
                tz, created_at)

// A note's reading plan; every member but note_id is null without a plan.
struct PlanOut {
    std::int64_t note_id = 0;
    std::optional<std::string> target_date, memo;
    std::optional<WallTime> updated_at;
};
PAGELARK_RECORD(PlanOut, note_id, target_date, memo, updated_at)

// The first refusal of the body's values, in the order the checks are made.
Wrapup validate_wrapup(const WrapupIn& in);

// Arguments other than the process state are passed by value, so a suspended coroutine keeps its
// own copies. The state is a reference and has to outlive the task.
Task<std::vector<StatusOut>> list_reading_status(Process& state, CallerId caller);
Task<StatusOut> put_reading_status(Process& state, CallerId caller, NoteId note, StatusIn in);
Task<std::vector<CompletionOut>> list_reading_completions(Process& state, CallerId caller, NoteIdQuery q);
Task<AnnualOut> get_reading_annual(Process& state, CallerId caller, YearQuery q);
Task<std::vector<QuoteOut>> list_reading_quotes(Process& state, CallerId caller, NoteIdQuery q);
Task<Wrapup> post_reading_wrapup(Process& state, CallerId caller, LimitNoteIdQuery q, WrapupIn in);
Task<std::vector<Wrapup>> list_reading_wrapups(Process& state, CallerId caller, LimitNoteIdQuery q);
Task<PlanOut> get_reading_plan(Process& state, CallerId caller, NoteId note);
Task<PlanOut> put_reading_plan(Process& state, CallerId caller, NoteId note, PlanIn in);
Task<void> delete_reading_plan(Process& state, CallerId caller, NoteId note);

}  // namespace pagelark::services::reading
