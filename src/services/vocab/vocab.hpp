#pragma once
// The vocabulary book: entries, word statuses and sightings of words in notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/wordbook/sighting.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::vocab {

// The sighting members shared by the entry and sighting bodies.
struct OccurrenceFields {
    std::optional<std::int64_t> note_id, page, start_offset;
    std::optional<std::string> quote, prefix, suffix;
};

struct VocabCreateIn {
    std::string word;
    std::optional<std::string> context;
    std::optional<std::int64_t> note_id, page;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int64_t> start_offset;
    OccurrenceFields occurrence() const { return {note_id, page, start_offset, quote, prefix, suffix}; }
};
PAGELARK_RECORD(VocabCreateIn, word, context, note_id, page, quote, prefix, suffix, start_offset)
struct OccurrenceCreateIn : VocabCreateIn {};
PAGELARK_DERIVED_RECORD(OccurrenceCreateIn, VocabCreateIn)

struct ListQuery {
    std::optional<std::string> q;
};
PAGELARK_RECORD(ListQuery, q)
struct StatusQuery {
    std::string words;
};
PAGELARK_RECORD(StatusQuery, words)
struct OccurrencesQuery {
    std::string word;
};
PAGELARK_RECORD(OccurrencesQuery, word)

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

// ---- answers (written with the general writer: members in ascending key order)

// A sense of the word book's card.
struct WordSense {
    std::int64_t id = 0;
    std::string gloss;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
};
PAGELARK_RECORD(WordSense, id, gloss, note_id, context)

struct VocabEntryOut {
    std::optional<std::string> context;
    bool created = false;
    std::optional<WallTime> created_at;
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::string note_title;
    std::int64_t occurrence_count = 0;
    std::optional<std::int32_t> page;
    std::vector<WordSense> senses;
    std::optional<std::string> status;
    std::optional<std::string> translation;
    std::string word;
    std::optional<std::int64_t> word_id;
};
PAGELARK_RECORD(VocabEntryOut, context, created, created_at, id, note_id, note_title, occurrence_count, page, senses,
                status, translation, word, word_id)

struct VocabWordStatusOut {
    std::optional<std::string> definition;
    std::optional<std::string> entry_context;
    std::optional<std::int64_t> entry_id;
    std::int64_t occurrence_count = 0;
    std::optional<std::string> phonetic;
    std::vector<WordSense> senses;
    std::string status;
    bool suspended = false;
    std::string word;
    std::optional<std::int64_t> word_id;
};
PAGELARK_RECORD(VocabWordStatusOut, definition, entry_context, entry_id, occurrence_count, phonetic, senses, status,
                suspended, word, word_id)

using OccurrenceOut = wordbook::Sighting;

struct OccurrenceAdded {
    bool added = false;
    std::optional<OccurrenceOut> occurrence;
    std::string status;
};
PAGELARK_RECORD(OccurrenceAdded, added, occurrence, status)

Task<std::vector<VocabEntryOut>> list_vocab_entries(Process& state, CallerId caller, ListQuery query);
// `created` is false when the word was saved before.
Task<VocabEntryOut> create_vocab_entry(Process& state, CallerId caller, VocabCreateIn in);
Task<void> delete_vocab_entry(Process& state, CallerId caller, VocabEntryId entry);
Task<std::vector<VocabWordStatusOut>> get_vocab_status(Process& state, CallerId caller, StatusQuery query);
Task<OccurrenceAdded> create_vocab_occurrence(Process& state, CallerId caller, OccurrenceCreateIn in);
Task<std::vector<OccurrenceOut>> list_vocab_occurrences(Process& state, CallerId caller, OccurrencesQuery query);

// The whole vocabulary, oldest first, as one new question-and-answer note.
// 404 "生词本还是空的" without entries; refusals of the note creation pass on.
struct ExportedVocabNote {
    std::int64_t note_id = 0;
    std::int64_t count = 0;
};
PAGELARK_RECORD(ExportedVocabNote, note_id, count)
Task<ExportedVocabNote> export_vocab_note(AppState& state, CallerId caller);

}  // namespace pagelark::services::vocab
