#pragma once
// Reading questions: the record, its JSON forms, and every operation of the
// question routes with its SQL. Operations throw AppError for refusals and
// let database failures escape.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

inline constexpr std::string_view kQuestionColumns =
    "id, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, note_title, question, status, "
    "resolved_at, export_note_id, card_due, card_easiness, card_interval, card_repetitions, card_lapses, "
    "card_last_review_at, created_at";
inline constexpr std::string_view kStepColumns =
    "id, kind, content, ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix, ev_offset, created_at";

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
    std::optional<std::string> card_due;
    float card_easiness = 2.5f;
    std::int32_t card_interval = 0, card_repetitions = 0, card_lapses = 0;
    db::OptTime card_last_review_at, created_at;
    static ReadingQuestionRow from_row(const db::Row& r);
};

struct ReadingQuestionStepRow {
    std::int64_t id = 0;
    std::string kind, content;
    std::optional<std::int64_t> ev_note_id;
    std::optional<std::int32_t> ev_page;
    std::optional<std::string> ev_quote, ev_prefix, ev_suffix;
    std::optional<std::int32_t> ev_offset;
    db::OptTime created_at;
    static ReadingQuestionStepRow from_row(const db::Row& r);
};

// ---- request records

struct QuestionCreateIn {
    static constexpr std::string_view kTypeName = "QuestionCreateIn";
    std::string question;
    std::optional<std::int64_t> note_id, page;
    std::optional<std::string> chapter, quote, prefix, suffix;
    std::optional<std::int64_t> start_offset;
    std::optional<std::string> sentence, note_title;
    template <class R>
    void fields(R& r) {
        r("question", question);
        r("note_id", note_id);
        r("page", page);
        r("chapter", chapter);
        r("quote", quote);
        r("prefix", prefix);
        r("suffix", suffix);
        r("start_offset", start_offset);
        r("sentence", sentence);
        r("note_title", note_title);
    }
};

struct StatusIn {
    static constexpr std::string_view kTypeName = "StatusIn";
    std::string status;
    template <class R>
    void fields(R& r) {
        r("status", status);
    }
};

struct StepCreateIn {
    static constexpr std::string_view kTypeName = "StepCreateIn";
    std::string kind = "thought";  // absent: a thought; null is refused
    std::string content;
    std::optional<std::int64_t> ev_note_id, ev_page;
    std::optional<std::string> ev_quote, ev_prefix, ev_suffix;
    std::optional<std::int64_t> ev_offset;
    template <class R>
    void fields(R& r) {
        r.defaulted("kind", kind);
        r("content", content);
        r("ev_note_id", ev_note_id);
        r("ev_page", ev_page);
        r("ev_quote", ev_quote);
        r("ev_prefix", ev_prefix);
        r("ev_suffix", ev_suffix);
        r("ev_offset", ev_offset);
    }
};

struct ReviewIn {
    static constexpr std::string_view kTypeName = "ReviewIn";
    std::int32_t rating = 0;
    std::string day;
    template <class R>
    void fields(R& r) {
        r("rating", rating);
        r("day", day);
    }
};

// ---- query records

struct QuestionListQuery {
    std::optional<std::int64_t> note_id;
    std::optional<std::string> status, q;
    template <class R>
    void fields(R& r) {
        r("note_id", note_id);
        r("status", status);
        r("q", q);
    }
};

struct QuestionQueueQuery {
    std::string day;
    std::optional<std::int64_t> limit;
    template <class R>
    void fields(R& r) {
        r("day", day);
        r("limit", limit);
    }
};

struct ToCardQuery {
    std::optional<std::string> day;
    template <class R>
    void fields(R& r) {
        r("day", day);
    }
};

// ---- shared pieces

// Trimmed text; 422 "{label} 不能超过 {max} 字符" (counted as received) or
// "{label}不能为空".
std::string clean_required_text(std::string_view text, std::size_t max_chars, std::string_view label);

boost::json::object question_to_json(const ReadingQuestionRow& row, const std::optional<std::string>& current_title,
                                     std::int64_t step_count);
boost::json::object step_to_json(const ReadingQuestionStepRow& step);
boost::json::object question_card_to_json(const ReadingQuestionRow& row, const std::optional<std::string>& current_title,
                                          const std::vector<const ReadingQuestionStepRow*>& answers_newest_first);

// The Markdown text of an exported question.
std::string question_markdown(const ReadingQuestionRow& q, const std::vector<ReadingQuestionStepRow>& steps,
                              const std::optional<std::string>& current_title);
// "%m-%d %H:%M", or the empty text.
std::string format_step_time(const db::OptTime& t);

Task<ReadingQuestionRow> fetch_owned_question(AppState& state, std::int64_t user_id, std::int64_t question_id);
Task<std::unordered_map<std::int64_t, std::string>> load_note_titles(AppState& state, std::int64_t user_id,
                                                                    const std::vector<std::optional<std::int64_t>>& ids);

// ---- operations (answers as JSON values)

struct CreateQuestionResult {
    bool created = false;
    boost::json::value answer;
};
Task<CreateQuestionResult> create_question(AppState& state, std::int64_t user_id, QuestionCreateIn in);
Task<boost::json::value> load_question_detail(AppState& state, std::int64_t user_id, std::int64_t question_id);
Task<boost::json::value> update_question_status(AppState& state, std::int64_t user_id, std::int64_t question_id,
                                                StatusIn in);
Task<void> delete_question(AppState& state, std::int64_t user_id, std::int64_t question_id);
Task<boost::json::value> add_question_step(AppState& state, std::int64_t user_id, std::int64_t question_id,
                                           StepCreateIn in);
Task<boost::json::value> export_question_to_note(AppState& state, std::int64_t user_id, std::int64_t question_id);
Task<boost::json::value> add_question_to_review(AppState& state, std::int64_t user_id, std::int64_t question_id,
                                                ToCardQuery query);
Task<boost::json::value> review_question(AppState& state, std::int64_t user_id, std::int64_t question_id, ReviewIn in);
Task<boost::json::value> list_questions(AppState& state, std::int64_t user_id, QuestionListQuery query);
Task<boost::json::value> get_question_queue(AppState& state, std::int64_t user_id, QuestionQueueQuery query);

}  // namespace pagelark::services
