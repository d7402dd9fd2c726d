#pragma once
// Recall cards in Leitner boxes: the queue, the answer rule, deleting a card
// and the summary, with the request readers of these routes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::recall {

// ---- readers

// The queue's and the summary's query: the day (at most 10 characters) and a count.
struct RecallQueueQuery {
    std::string day;
    std::int64_t limit = 5;
    static RecallQueueQuery read(PyQuery& q);
};
struct RecallSummaryQuery {
    std::string day;
    std::int64_t days = 30;
    static RecallSummaryQuery read(PyQuery& q);
};

struct RecallAnswerIn {
    std::string result;
    bool hint_used = false;
    std::string day;
    // The body as its members are read: keys in ascending order, the last of
    // equal keys kept; null when none was sent. Bytes that are no JSON (or no
    // UTF-8) are "json_invalid" at their line, added to the request's list:
    // none then.
    static std::optional<PyValue> read_document(std::string_view body, std::vector<Issue>& issues);
    static RecallAnswerIn read(PyFields& in);
};

bool has_day_shape(std::string_view text);
// The date, or the Python back end's message.
std::variant<std::chrono::year_month_day, std::string> parse_day_text(std::string_view text);
// Throws Internal "date value out of range" outside the years 1..9999.
std::string date_plus_days_text(std::chrono::year_month_day d, std::int64_t n);
double py_round(double x, int n);

// ---- rules

struct BoxMove {
    std::int32_t box = 0;
    std::int32_t interval = 1;
    bool counted = false;
    std::int32_t lapses = 0;
};
// result one of correct, wrong, revealed, skipped.
BoxMove move_recall_card(std::int32_t box, std::string_view result, bool hint_used);
// Whole days from base to now (seconds truncated, never negative); 0 without a base.
std::int64_t elapsed_days(std::optional<std::chrono::local_time<std::chrono::microseconds>> last_asked_at,
                          std::optional<std::chrono::local_time<std::chrono::microseconds>> created_at,
                          std::chrono::local_time<std::chrono::microseconds> now);

struct RecallAccuracy {
    std::int64_t n = 0, ok = 0;
    double value = 0, lo = 0, hi = 0;
    bool insufficient = true;
};
PAGELARK_RECORD(RecallAccuracy, n, ok, value, lo, hi, insufficient)
RecallAccuracy wilson_record(std::int64_t n, std::int64_t ok);

// ---- routes (answers in declared member order)

struct RecallQueueItem {
    std::int64_t id = 0;
    std::string question;
    std::optional<std::string> hint;
    std::string answer;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title, topic;
    std::string due;
    std::int32_t box = 0;
    std::int32_t asked_count = 0;
    std::optional<std::chrono::local_time<std::chrono::microseconds>> last_asked_at;
    std::int64_t gap_days = 0;
};
PAGELARK_RECORD(RecallQueueItem, id, question, hint, answer, note_id, note_title, topic, due, box, asked_count,
                last_asked_at, gap_days)

struct RecallAnswerOut {
    std::int64_t card_id = 0;
    std::string due;
    std::int32_t box = 0;
    bool counted = false;
};
PAGELARK_RECORD(RecallAnswerOut, card_id, due, box, counted)

struct RecallDeleteOut {
    std::uint64_t deleted_attempts = 0;
};
PAGELARK_RECORD(RecallDeleteOut, deleted_attempts)

// A card behind a topic of the summary.
struct RecallSource {
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::int64_t lapses = 0, box = 0;
    std::string due;
};
PAGELARK_RECORD(RecallSource, note_id, note_title, lapses, box, due)

struct RecallTopic {
    std::string topic;
    std::int64_t cards = 0;
    RecallAccuracy accuracy;
    bool weak = false;
    std::vector<RecallSource> sources;
};
PAGELARK_RECORD(RecallTopic, topic, cards, accuracy, weak, sources)

struct RecallSummary {
    std::int64_t cards_total = 0, due_count = 0, mastered_cards = 0, attempts_window = 0;
    RecallAccuracy independent, with_hint;
    double avg_gap_days = 0;
    std::vector<RecallTopic> topics;
};
PAGELARK_RECORD(RecallSummary, cards_total, due_count, mastered_cards, attempts_window, independent, with_hint,
                avg_gap_days, topics)

// 422 with the date's message for a day that is no date.
Task<std::vector<RecallQueueItem>> get_recall_queue(Process& state, CallerId caller, RecallQueueQuery query);
Task<RecallAnswerOut> answer_recall_card(Process& state, CallerId caller, RecallCardId path_card,
                                         RecallAnswerIn in);
Task<RecallDeleteOut> delete_recall_card(Process& state, CallerId caller, RecallCardId path_card);
Task<RecallSummary> compute_recall_summary(Process& state, CallerId caller, RecallSummaryQuery query);

}  // namespace pagelark::services::recall
