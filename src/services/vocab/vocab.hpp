#pragma once
// The vocabulary book: entries, word statuses and sightings of words in notes.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::vocab {

// The sighting members shared by the entry and sighting bodies.
struct OccurrenceFields {
    std::optional<std::int64_t> note_id, page, start_offset;
    std::optional<std::string> quote, prefix, suffix;
};

struct VocabCreateIn {
    static constexpr std::string_view kTypeName = "VocabCreateIn";
    std::string word;
    std::optional<std::string> context;
    OccurrenceFields f;
    template <class R>
    void fields(R& r) {
        r("word", word);
        r("context", context);
        r("note_id", f.note_id);
        r("page", f.page);
        r("quote", f.quote);
        r("prefix", f.prefix);
        r("suffix", f.suffix);
        r("start_offset", f.start_offset);
    }
};
struct OccurrenceCreateIn : VocabCreateIn {
    static constexpr std::string_view kTypeName = "OccurrenceCreateIn";
};

struct ListQuery {
    std::optional<std::string> q;
    template <class R>
    void fields(R& r) {
        r("q", q);
    }
};
struct StatusQuery {
    std::string words;
    template <class R>
    void fields(R& r) {
        r("words", words);
    }
};
struct OccurrencesQuery {
    std::string word;
    template <class R>
    void fields(R& r) {
        r("word", word);
    }
};

// 422 "单词长度需在 1~64 之间" / "单词不能为空"; the trimmed word.
std::string validate_vocab_word(std::string_view word);
// Up to n pieces between separators, blank ones skipped, untrimmed.
std::vector<std::string> split_word_list(std::string_view text, char separator, std::size_t n);
// Trimmed, cut to 64 characters, blanks and repeats dropped.
std::vector<std::string> normalise_words(const std::vector<std::string>& words);

struct CheckedFields {
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page, start_offset;
    std::optional<std::string> quote, prefix, suffix;
};
CheckedFields validate_occurrence_fields(const OccurrenceFields& f);

Task<boost::json::array> list_vocab_entries(AppState& state, std::int64_t user_id, ListQuery query);
struct CreatedEntry {
    bool created = false;
    boost::json::object entry;
};
Task<CreatedEntry> create_vocab_entry(AppState& state, std::int64_t user_id, VocabCreateIn in);
Task<void> delete_vocab_entry(AppState& state, std::int64_t user_id, std::int64_t entry_id);
Task<boost::json::array> get_vocab_status(AppState& state, std::int64_t user_id, StatusQuery query);
Task<boost::json::object> create_vocab_occurrence(AppState& state, std::int64_t user_id, OccurrenceCreateIn in);
Task<boost::json::array> list_vocab_occurrences(AppState& state, std::int64_t user_id, OccurrencesQuery query);

// The whole vocabulary, oldest first, as one new question-and-answer note.
// 404 "生词本还是空的" without entries; refusals of the note creation pass on.
struct ExportedVocabNote {
    std::int64_t note_id = 0;
    std::int64_t count = 0;
};
Task<ExportedVocabNote> export_vocab_note(AppState& state, std::int64_t user_id);

}  // namespace pagelark::services::vocab
