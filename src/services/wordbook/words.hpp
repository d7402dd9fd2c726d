/*
 * Declares the request and answer records and the coroutine operations for word cards and word
 * groups. Request records go in by value, so an operation owns its input across suspensions, while
 * Process, and the row and change list of update_word_fields, go in by reference and must outlive
 * the awaited task. Where a record has a PAGELARK_RECORD line, that line repeats its member names,
 * so renaming a member means renaming it there too. The answer records with that macro keep their
 * members in alphabetical order, in the struct and in the macro alike.
 */
#pragma once
// The word book's operations: listing, creating, batch add, editing, batch
// editing, rating and undo, the queue, statistics, card actions and the
// confusable-word groups. Refusals throw AppError; database failures escape.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/wordbook/word_cards.hpp"
#include "services/wordbook/word_rules.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

// ---- request records

struct WordListQuery {
    std::optional<std::string> q;
    std::optional<std::string> status;
    // Signed and optional, so the type itself admits zero, negative numbers and no value at all;
    // it sets no range of its own.
    std::optional<std::int64_t> limit, offset;
    std::optional<std::string> language;
};
PAGELARK_RECORD(WordListQuery, q, status, limit, offset, language)

struct BatchAddIn {
    static constexpr std::string_view kTypeName = "BatchAddIn";
    std::vector<WordCreateIn> words;
    std::string source = "manual";
};
PAGELARK_RECORD(BatchAddIn, words, source)
PAGELARK_DEFAULTED(BatchAddIn, source)

// The text fields a card's edit may set; a member left out keeps its text.
struct WordUpdateIn {
    static constexpr std::string_view kTypeName = "WordUpdateIn";
    // These stay optional because a blank text clears a field: as plain strings, a field the
    // request never mentioned would look like a request to clear it.
    std::optional<std::string> phonetic, definition, example, example_translation, remark;
};
PAGELARK_RECORD(WordUpdateIn, phonetic, definition, example, example_translation, remark)

struct BatchUpdateIn {
    static constexpr std::string_view kTypeName = "BatchUpdateIn";
    std::vector<std::int64_t> word_ids;
    // std::less<> allows lookup by string_view without building a std::string. As a map it holds
    // one value per field name and walks the names in sorted order, whatever order they were
    // inserted in.
    std::map<std::string, std::string, std::less<>> fields;
    std::string mode = "fill_empty";
    // Starts true, so a caller has to set it to false on purpose to ask for anything but a
    // preview.
    bool preview = true;
};
PAGELARK_RECORD(BatchUpdateIn, word_ids, fields, mode, preview)
PAGELARK_DEFAULTED(BatchUpdateIn, mode, preview)

struct ReviewIn {
    static constexpr std::string_view kTypeName = "ReviewIn";
    // Not listed in PAGELARK_DEFAULTED, unlike mode and hint_used, although it has an initializer
    // too. The 0 keeps a ReviewIn built in code from holding an indeterminate number.
    std::int32_t rating = 0;
    std::string mode = "flip";
    std::optional<std::string> client_event_id;
    bool hint_used = false;
};
PAGELARK_RECORD(ReviewIn, rating, mode, client_event_id, hint_used)
PAGELARK_DEFAULTED(ReviewIn, mode, hint_used)

struct ReviewUndoIn {
    static constexpr std::string_view kTypeName = "ReviewUndoIn";
    // A plain string here but optional in ReviewIn: a review can be sent without an id, while this
    // record has no way to say that none was given.
    std::string client_event_id;
};
PAGELARK_RECORD(ReviewUndoIn, client_event_id)

struct PostponeIn {
    static constexpr std::string_view kTypeName = "PostponeIn";
    std::int64_t days = 7;
};
PAGELARK_RECORD(PostponeIn, days)
PAGELARK_DEFAULTED(PostponeIn, days)

struct QueueQuery {
    std::optional<std::string> language;
    std::optional<std::int64_t> new_limit;
    std::optional<std::string> book_key;
};
PAGELARK_RECORD(QueueQuery, language, new_limit, book_key)

struct StatsQuery {
    std::optional<std::string> language;
    std::optional<std::int64_t> days;
};
PAGELARK_RECORD(StatsQuery, language, days)

struct GroupCreateIn {
    static constexpr std::string_view kTypeName = "GroupCreateIn";
    std::vector<std::int64_t> word_ids;
};
PAGELARK_RECORD(GroupCreateIn, word_ids)

// ---- operations

struct WordList {
    std::vector<WordCard> cards;
    // A number of its own rather than cards.size(), since cards may be just the slice that limit
    // and offset select.
    std::int64_t total = 0;
};
Task<WordList> list_words(Process& state, CallerId caller, WordListQuery query);

// Like WordList, this has no PAGELARK_RECORD line and is a plain C++ result for the caller to take
// apart. The flag starts false, so the path that adds a card has to set it.
struct CreatedWord {
    bool created = false;
    WordCard card;
};
Task<CreatedWord> create_word(Process& state, CallerId caller, WordCreateIn in);
Task<WordsAdded> batch_add_words(Process& state, CallerId caller, BatchAddIn in);

// Writes the changed fields (and the AI-field bookkeeping) and brings the row
// in line; gives the affected row count, 0 when nothing changed.
Task<std::uint64_t> update_word_fields(Process& state, WordRow& row,
                                       const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
// Sets the given fields (trimmed; blank clears) and answers the card.
Task<WordCard> update_word(Process& state, CallerId caller, WordId word, WordUpdateIn in);
struct BatchFailure {
    std::string error;
    std::string word;
    std::int64_t word_id = 0;
};
PAGELARK_RECORD(BatchFailure, error, word, word_id)

struct BatchChange {
    std::string action;
    std::string field;
    // The underscore is needed because new is a C++ keyword; WordQueue's new_ has it for the same
    // reason.
    std::string new_;
    // Optional, so a field that held no value can be told from one that held an empty string.
    std::optional<std::string> old;
};
PAGELARK_RECORD(BatchChange, action, field, new_, old)

struct BatchSample {
    std::vector<BatchChange> changes;
    std::string word;
    std::int64_t word_id = 0;
};
PAGELARK_RECORD(BatchSample, changes, word, word_id)

struct BatchUpdateOut {
    std::int64_t affected = 0;
    std::vector<BatchFailure> failed;
    std::vector<BatchSample> samples;  // the first ten planned cards
    std::int64_t skipped = 0;
    std::int64_t total = 0;
    std::vector<std::int64_t> updated_ids;
};
PAGELARK_RECORD(BatchUpdateOut, affected, failed, samples, skipped, total, updated_ids)
Task<BatchUpdateOut> run_word_batch_update(Process& state, CallerId caller, BatchUpdateIn in);

struct ReviewOut {
    std::int64_t awarded_points = 0;
    WordCard word;
};
PAGELARK_RECORD(ReviewOut, awarded_points, word)
struct UndoOut {
    WordCard word;
};
PAGELARK_RECORD(UndoOut, word)
Task<ReviewOut> review_word(Process& state, CallerId caller, WordId word, ReviewIn in);
Task<UndoOut> undo_word_review(Process& state, CallerId caller, WordId word, ReviewUndoIn in);

// The counts are numbers of their own and do not follow the vectors, so code that fills due or
// new_ has to set due_count or new_count as well.
struct WordQueue {
    std::vector<WordCard> due;
    std::int64_t due_count = 0;
    std::int64_t introduced_today = 0;
    std::int64_t learned_today = 0;
    std::vector<WordCard> new_;
    std::int64_t new_count = 0;
    std::int64_t new_remaining = 0;
};
PAGELARK_RECORD(WordQueue, due, due_count, introduced_today, learned_today, new_, new_count, new_remaining)
Task<WordQueue> build_word_queue(Process& state, CallerId caller, QueueQuery query);

struct RetentionDay {
    std::int64_t correct = 0;
    std::string day;
    bool insufficient = false;
    // Optional because 0.0 is a real ratio, as with 0 correct out of 5 reviews, and must stay
    // distinct from having no ratio to give.
    std::optional<double> retention;
    std::int64_t reviews = 0;
};
PAGELARK_RECORD(RetentionDay, correct, day, insufficient, retention, reviews)

struct RetentionOverall {
    double hi = 0, lo = 0;
    std::int64_t n = 0, ok = 0;
    double value = 0;
};
PAGELARK_RECORD(RetentionOverall, hi, lo, n, ok, value)

struct SkillMastery {
    double accuracy = 0;
    std::int64_t attempts = 0;
    std::int64_t correct = 0;
    std::string dim;
    bool insufficient = false;
};
PAGELARK_RECORD(SkillMastery, accuracy, attempts, correct, dim, insufficient)

struct StatsForecastDay {
    std::int64_t count = 0;
    std::string day;
};
PAGELARK_RECORD(StatsForecastDay, count, day)

struct WordStats {
    std::int64_t best_streak = 0;
    bool checkin_awarded = false;
    std::int64_t due_today = 0;
    std::vector<StatsForecastDay> forecast;
    std::int64_t learned = 0;
    std::vector<SkillMastery> mastery;
    std::int64_t new_today = 0;
    std::vector<int> rest_days;
    bool rest_today = false;
    std::vector<RetentionDay> retention;
    // Absence is expressed by leaving out the whole record: a default RetentionOverall holds zeros
    // throughout and would read as a measured result of 0.
    std::optional<RetentionOverall> retention_overall;
    std::int64_t streak = 0;
    std::optional<double> today_first_accuracy;
    std::int64_t today_first_attempts = 0;
    std::int64_t today_hint_first = 0;
    std::int64_t today_new_learned = 0;
    std::int64_t today_reanswers = 0;
    std::int64_t today_reviews = 0;
    std::int64_t today_unique_words = 0;
    std::int64_t total = 0;
};
PAGELARK_RECORD(WordStats, best_streak, checkin_awarded, due_today, forecast, learned, mastery, new_today, rest_days,
                rest_today, retention, retention_overall, streak, today_first_accuracy, today_first_attempts,
                today_hint_first, today_new_learned, today_reanswers, today_reviews, today_unique_words, total)
Task<WordStats> compute_word_stats(Process& state, CallerId caller, StatsQuery query);

Task<void> delete_word(Process& state, CallerId caller, WordId word);
Task<WordCard> suspend_word(Process& state, CallerId caller, WordId word);
Task<WordCard> resume_word(Process& state, CallerId caller, WordId word);
Task<WordCard> postpone_word(Process& state, CallerId caller, WordId word, PostponeIn in);

Task<std::vector<WordGroupOut>> list_word_groups(Process& state, CallerId caller);
Task<WordGroupOut> create_word_group(Process& state, CallerId caller, GroupCreateIn in);
Task<void> delete_word_group(Process& state, CallerId caller, WordGroupId group);

}  // namespace pagelark::services::wordbook
