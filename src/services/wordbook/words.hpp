#pragma once
// The word book's operations: listing, creating, batch add, editing, batch
// editing, rating and undo, the queue, statistics, card actions and the
// confusable-word groups. Refusals throw AppError; database failures escape.
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "services/wordbook/word_cards.hpp"
#include "services/wordbook/word_rules.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::wordbook {

// ---- request records

struct WordListQuery {
    std::optional<std::string> q;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit, offset;
    std::optional<std::string> language;
    template <class R>
    void fields(R& r) {
        r("q", q);
        r("status", status);
        r("limit", limit);
        r("offset", offset);
        r("language", language);
    }
};

struct BatchAddIn {
    static constexpr std::string_view kTypeName = "BatchAddIn";
    std::vector<WordCreateIn> words;
    std::string source = "manual";
    template <class R>
    void fields(R& r) {
        r("words", words);
        r.defaulted("source", source);
    }
};

struct WordUpdateIn {
    static constexpr std::string_view kTypeName = "WordUpdateIn";
    std::optional<std::string> phonetic, definition, example, example_translation, remark;
    template <class R>
    void fields(R& r) {
        r("phonetic", phonetic);
        r("definition", definition);
        r("example", example);
        r("example_translation", example_translation);
        r("remark", remark);
    }
};

struct BatchUpdateIn {
    static constexpr std::string_view kTypeName = "BatchUpdateIn";
    std::vector<std::int64_t> word_ids;
    std::map<std::string, std::string, std::less<>> fields_in;
    std::string mode = "fill_empty";
    bool preview = true;
    template <class R>
    void fields(R& r) {
        r("word_ids", word_ids);
        r("fields", fields_in);
        r.defaulted("mode", mode);
        r.defaulted("preview", preview);
    }
};

struct ReviewIn {
    static constexpr std::string_view kTypeName = "ReviewIn";
    std::int32_t rating = 0;
    std::string mode = "flip";
    std::optional<std::string> client_event_id;
    bool hint_used = false;
    template <class R>
    void fields(R& r) {
        r("rating", rating);
        r.defaulted("mode", mode);
        r("client_event_id", client_event_id);
        r.defaulted("hint_used", hint_used);
    }
};

struct ReviewUndoIn {
    static constexpr std::string_view kTypeName = "ReviewUndoIn";
    std::string client_event_id;
    template <class R>
    void fields(R& r) {
        r("client_event_id", client_event_id);
    }
};

struct PostponeIn {
    static constexpr std::string_view kTypeName = "PostponeIn";
    std::int64_t days = 7;
    template <class R>
    void fields(R& r) {
        r.defaulted("days", days);
    }
};

struct QueueQuery {
    std::optional<std::string> language;
    std::optional<std::int64_t> new_limit;
    std::optional<std::string> book_key;
    template <class R>
    void fields(R& r) {
        r("language", language);
        r("new_limit", new_limit);
        r("book_key", book_key);
    }
};

struct StatsQuery {
    std::optional<std::string> language;
    std::optional<std::int64_t> days;
    template <class R>
    void fields(R& r) {
        r("language", language);
        r("days", days);
    }
};

struct GroupCreateIn {
    static constexpr std::string_view kTypeName = "GroupCreateIn";
    std::vector<std::int64_t> word_ids;
    template <class R>
    void fields(R& r) {
        r("word_ids", word_ids);
    }
};

// ---- operations

struct WordList {
    boost::json::value cards;  // array
    std::int64_t total = 0;
};
Task<WordList> list_words(AppState& state, std::int64_t user_id, WordListQuery query);

struct CreatedWord {
    bool created = false;
    boost::json::value card;
};
Task<CreatedWord> create_word(AppState& state, std::int64_t user_id, WordCreateIn in);
Task<boost::json::value> batch_add_words(AppState& state, std::int64_t user_id, BatchAddIn in);

// Writes the changed fields (and the AI-field bookkeeping) and brings the row
// in line; gives the affected row count, 0 when nothing changed.
Task<std::uint64_t> update_word_fields(AppState& state, WordRow& row,
                                       const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
Task<boost::json::value> update_word(AppState& state, std::int64_t user_id, std::int64_t word_id, WordUpdateIn in);
Task<boost::json::value> run_word_batch_update(AppState& state, std::int64_t user_id, BatchUpdateIn in);

Task<boost::json::value> review_word(AppState& state, std::int64_t user_id, std::int64_t word_id, ReviewIn in);
Task<boost::json::value> undo_word_review(AppState& state, std::int64_t user_id, std::int64_t word_id, ReviewUndoIn in);

Task<boost::json::value> build_word_queue(AppState& state, std::int64_t user_id, QueueQuery query);
Task<boost::json::value> compute_word_stats(AppState& state, std::int64_t user_id, StatsQuery query);

Task<void> delete_word(AppState& state, std::int64_t user_id, std::int64_t word_id);
Task<boost::json::value> suspend_word(AppState& state, std::int64_t user_id, std::int64_t word_id);
Task<boost::json::value> resume_word(AppState& state, std::int64_t user_id, std::int64_t word_id);
Task<boost::json::value> postpone_word(AppState& state, std::int64_t user_id, std::int64_t word_id, PostponeIn in);

Task<boost::json::value> list_word_groups(AppState& state, std::int64_t user_id);
Task<boost::json::value> create_word_group(AppState& state, std::int64_t user_id, GroupCreateIn in);
Task<void> delete_word_group(AppState& state, std::int64_t user_id, std::int64_t group_id);

}  // namespace pagelark::services::wordbook
