/*
 * Declares the data types and coroutine operations for questions, the steps recorded under them
 * and their review as cards. Data passes through three groups of records: the In and Query types
 * bring a request in, the Row types mirror stored columns, and the answer types carry the result
 * out. question_out and question_card join a row to values it does not hold, such as the note's
 * current title. The operations take the caller's id beside the question id and return a Task, so
 * nothing is available until the task is awaited.
 */
#pragma once
// Reading questions: the records, and every operation of the question routes
// with its SQL. Answers are records that the general writer writes (members
// in ascending key order). Operations throw AppError for refusals and let
// database failures escape.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The names match the PAGELARK_RECORD list of ReadingQuestionRow, in the same order. A column
// added to one belongs in the other at the same place.
inline constexpr std::string_view kQuestionColumns =
    "id, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, note_title, question, status, "
    "resolved_at, export_note_id, card_due, card_easiness, card_interval, card_repetitions, card_lapses, "
    "card_last_review_at, created_at";
// Kept in step with ReadingQuestionStepRow in the same way. No column here names the question, so
// code that loads steps of several questions at once must select that link separately.
inline constexpr std::string_view kStepColumns =
    "id, kind, content, ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix, ev_offset, created_at";

// The optional members are those that may have no value; question and status are plain strings and
// have no way to show a missing value. The card_ members keep the review schedule in the
// question's own row, so there is no separate card record to load or delete.
struct ReadingQuestionRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page;
    std::optional<std::string> chapter, quote, prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> sentence, note_title;
    std::string question, status;
    db::OptTime resolved_at;
    std::optional<std::int64_t> export_note_id;
    // The due day is held as text, unlike the time members around it, and none is distinct from an
    // empty text.
    std::optional<std::string> card_due;
    float card_easiness = 2.5f;
    std::int32_t card_interval = 0, card_repetitions = 0, card_lapses = 0;
    db::OptTime card_last_review_at, created_at;
};
PAGELARK_RECORD(ReadingQuestionRow, id, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence,
                note_title, question, status, resolved_at, export_note_id, card_due, card_easiness, card_interval,
                card_repetitions, card_lapses, card_last_review_at, created_at)

struct ReadingQuestionStepRow {
    std::int64_t id = 0;
    std::string kind, content;
    std::optional<std::int64_t> ev_note_id;
    std::optional<std::int32_t> ev_page;
    std::optional<std::string> ev_quote, ev_prefix, ev_suffix;
    std::optional<std::int32_t> ev_offset;
    db::OptTime created_at;
};
// A step, as stored and as answered.
PAGELARK_RECORD(ReadingQuestionStepRow, id, kind, content, ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix,
                ev_offset, created_at)

// ---- request records

struct QuestionCreateIn {
    static constexpr std::string_view kTypeName = "QuestionCreateIn";
    std::string question;
    // Numbers arrive in 64 bits, but ReadingQuestionRow holds page and start_offset in 32. A page
    // of 2147483648 fits here and not there, so the range matters before a value is narrowed.
    std::optional<std::int64_t> note_id, page;
    std::optional<std::string> chapter, quote, prefix, suffix;
    std::optional<std::int64_t> start_offset;
    std::optional<std::string> sentence, note_title;
};
PAGELARK_RECORD(QuestionCreateIn, question, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence,
                note_title)

struct StatusIn {
    static constexpr std::string_view kTypeName = "StatusIn";
    std::string status;
};
PAGELARK_RECORD(StatusIn, status)

struct StepCreateIn {
    static constexpr std::string_view kTypeName = "StepCreateIn";
    std::string kind = "thought";  // absent: a thought; null is refused
    std::string content;
    // ev_page and ev_offset are also wider here than in ReadingQuestionStepRow, while ev_note_id
    // has 64 bits in both.
    std::optional<std::int64_t> ev_note_id, ev_page;
    std::optional<std::string> ev_quote, ev_prefix, ev_suffix;
    std::optional<std::int64_t> ev_offset;
};
PAGELARK_RECORD(StepCreateIn, kind, content, ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix, ev_offset)
PAGELARK_DEFAULTED(StepCreateIn, kind)

struct ReviewIn {
    static constexpr std::string_view kTypeName = "ReviewIn";
    // The 0 is only the member's initial value: unlike the kind of StepCreateIn, rating is not
    // listed with PAGELARK_DEFAULTED.
    std::int32_t rating = 0;
    std::string day;
};
PAGELARK_RECORD(ReviewIn, rating, day)

// ---- query records

struct QuestionListQuery {
    std::optional<std::int64_t> note_id;
    std::optional<std::string> status, q;
};
PAGELARK_RECORD(QuestionListQuery, note_id, status, q)

struct QuestionQueueQuery {
    std::string day;
    std::optional<std::int64_t> limit;
};
PAGELARK_RECORD(QuestionQueueQuery, day, limit)

struct ToCardQuery {
    // Optional here, while ReviewIn and QuestionQueueQuery hold day as a plain string.
    std::optional<std::string> day;
};
PAGELARK_RECORD(ToCardQuery, day)

// ---- answers

// A question as listed; note_title is the note's current title when it has one.
struct QuestionOut {
    // Of the card members only card_due is carried over from the row's set; easiness, interval,
    // repetitions, lapses and the last review time are not part of a listed question.
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::optional<std::int32_t> page;
    std::optional<std::string> chapter, quote, prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> sentence;
    std::string question, status;
    db::OptTime resolved_at;
    std::optional<std::int64_t> export_note_id;
    std::optional<std::string> card_due;
    // Has no counterpart in ReadingQuestionRow, so it must be counted apart and handed to
    // question_out.
    std::int64_t step_count = 0;
    db::OptTime created_at;
};
PAGELARK_RECORD(QuestionOut, id, note_id, note_title, page, chapter, quote, prefix, suffix, start_offset, sentence,
                question, status, resolved_at, export_note_id, card_due, step_count, created_at)

// A question with its steps: the members of QuestionOut and "steps".
struct QuestionDetail : QuestionOut {
    // Holds the steps themselves, so the detail stays valid after the rows it was built from are
    // gone.
    std::vector<ReadingQuestionStepRow> steps;
};
PAGELARK_DERIVED_RECORD(QuestionDetail, QuestionOut, steps)

struct QuestionCard {
    std::optional<std::string> answer;  // the newest answer
    std::vector<ReadingQuestionStepRow> answer_steps;
    std::optional<std::string> chapter;
    std::optional<std::string> due;
    std::int64_t id = 0;
    std::int32_t interval = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::optional<std::int32_t> page;
    std::string question;
    std::optional<std::string> quote;
    std::int32_t repetitions = 0;
};
PAGELARK_RECORD(QuestionCard, answer, answer_steps, chapter, due, id, interval, note_id, note_title, page, question,
                quote, repetitions)

struct CreateQuestionOut {
    bool created = false;
    QuestionOut question;
};
PAGELARK_RECORD(CreateQuestionOut, created, question)

struct QuestionExportOut {
    bool created = false;
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(QuestionExportOut, created, note_id)

struct ReviewAddOut {
    bool added = false;
    std::string due;
};
PAGELARK_RECORD(ReviewAddOut, added, due)

struct ReviewOut {
    std::optional<std::string> due;
    // A double, while the row keeps a float. The starting 2.5 widens exactly, but a float 2.6
    // becomes about 2.5999999, which shows if it is written out unrounded.
    std::optional<double> easiness;
    std::int32_t interval = 0;
};
PAGELARK_RECORD(ReviewOut, due, easiness, interval)

struct QuestionList {
    std::vector<QuestionOut> items;
    // Both totals are separate members because the length of items cannot tell open questions from
    // resolved ones.
    std::int64_t open_count = 0;
    std::int64_t resolved_count = 0;
};
PAGELARK_RECORD(QuestionList, items, open_count, resolved_count)

// ---- shared pieces

// Trimmed text; 422 "{label} 不能超过 {max} 字符" (counted as received) or
// "{label}不能为空".
std::string clean_required_text(std::string_view text, std::size_t max_chars, std::string_view label);

// The title is passed in because row.note_title is the text stored with the question, which need
// not match the note's title now.
QuestionOut question_out(const ReadingQuestionRow& row, const std::optional<std::string>& current_title,
                         std::int64_t step_count);
// The order of the pointers matters: the card's answer is the newest one, so a list sorted the
// other way would present the oldest. The pointers do not own their steps, which must live through
// the call; the card returned holds its steps by value.
QuestionCard question_card(const ReadingQuestionRow& row, const std::optional<std::string>& current_title,
                           const std::vector<const ReadingQuestionStepRow*>& answers_newest_first);

// The Markdown text of an exported question.
std::string question_markdown(const ReadingQuestionRow& q, const std::vector<ReadingQuestionStepRow>& steps,
                              const std::optional<std::string>& current_title);
// "%m-%d %H:%M", or the empty text.
std::string format_step_time(const db::OptTime& t);

Task<ReadingQuestionRow> fetch_owned_question(Process& state, CallerId caller, QuestionId question);
// Takes optional ids so that the note_id members of rows can be passed on as they are. The vector
// is taken by reference, so keep it alive until the task has finished. Look titles up with find:
// operator[] would add an empty title for an id that has no entry.
Task<std::unordered_map<std::int64_t, std::string>> load_note_titles(Process& state, CallerId caller,
                                                                    const std::vector<std::optional<std::int64_t>>& ids);

// ---- operations

Task<CreateQuestionOut> create_question(Process& state, CallerId caller, QuestionCreateIn in);
// The operations take request records by value, so a suspended task does not depend on the
// caller's copy; state is a reference and must outlive the task.
Task<QuestionDetail> load_question_detail(Process& state, CallerId caller, QuestionId question);
Task<QuestionDetail> update_question_status(Process& state, CallerId caller, QuestionId question, StatusIn in);
Task<void> delete_question(Process& state, CallerId caller, QuestionId question);
Task<ReadingQuestionStepRow> add_question_step(Process& state, CallerId caller, QuestionId question, StepCreateIn in);
// Needs the AppState, where the other operations declared here make do with Process.
Task<QuestionExportOut> export_question_to_note(AppState& state, CallerId caller, QuestionId question);
Task<ReviewAddOut> add_question_to_review(Process& state, CallerId caller, QuestionId question, ToCardQuery query);
Task<ReviewOut> review_question(Process& state, CallerId caller, QuestionId question, ReviewIn in);
Task<QuestionList> list_questions(Process& state, CallerId caller, QuestionListQuery query);
Task<std::vector<QuestionCard>> get_question_queue(Process& state, CallerId caller, QuestionQueueQuery query);

}  // namespace pagelark::services
