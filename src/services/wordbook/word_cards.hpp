#pragma once
// Word cards: the `words` row, its loaders and its JSON form. Every route
// that answers cards (the word book, its extras, the English reading queue)
// builds them the same way:
//
//   auto rows = ...;                                   // WordRow list
//   auto maps = co_await load_word_senses_and_occurrences(state, rows, caller);
//   auto cards = build_word_cards(rows, std::move(maps), today);
//
// Two queries serve any number of cards. Cards, senses and sightings are
// records, answered with their keys sorted (answer_json).

#include <chrono>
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
#include "services/wordbook/sighting.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

// The 26 card columns in WordRow order (`interval` quoted: reserved word).
inline constexpr std::string_view kWordColumns =
    "id, user_id, word, phonetic, definition, example, example_translation, example_note_id, example_source_id, "
    "ai_fields, example_generated, source, language, book_key, note_id, context, remark, easiness, `interval`, "
    "repetitions, due, lapses, suspended_at, last_review_at, first_reviewed_on, created_at";

struct WordRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string word;
    std::optional<std::string> phonetic, definition, example, example_translation;
    std::optional<std::int64_t> example_note_id, example_source_id;
    std::optional<std::string> ai_fields;
    bool example_generated = false;
    std::string source;
    std::optional<std::string> language, book_key;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context, remark;
    float easiness = 2.5f;
    std::int32_t interval = 0;
    std::int32_t repetitions = 0;
    std::string due;
    std::int32_t lapses = 0;
    db::OptTime suspended_at, last_review_at;
    std::optional<std::string> first_reviewed_on;
    db::OptTime created_at;
};
PAGELARK_RECORD(WordRow, id, user_id, word, phonetic, definition, example, example_translation, example_note_id,
                example_source_id, ai_fields, example_generated, source, language, book_key, note_id, context, remark,
                easiness, interval, repetitions, due, lapses, suspended_at, last_review_at, first_reviewed_on,
                created_at)

// A sense, as answered.
struct Sense {
    std::int64_t id = 0;
    std::string gloss;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
    db::OptTime created_at;
};
PAGELARK_RECORD(Sense, id, gloss, note_id, context, created_at)

// One card as answered (keys sorted; user_id and first_reviewed_on are not
// shown).
struct WordCard {
    std::vector<std::string> ai_fields;
    std::optional<std::string> book_key, context;
    db::OptTime created_at;
    std::optional<std::string> definition;
    std::string due;
    std::optional<double> easiness;
    std::optional<std::string> example;
    bool example_generated = false;
    std::optional<std::int64_t> example_note_id, example_source_id;
    std::optional<std::string> example_translation;
    std::int64_t id = 0;
    std::int32_t interval = 0;
    std::string language;
    std::int32_t lapses = 0;
    db::OptTime last_review_at;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> phonetic, remark;
    std::int32_t repetitions = 0;
    std::vector<Sense> senses;
    std::string source;
    std::vector<Sighting> sources;
    db::OptTime suspended_at;
    std::string word;
};
PAGELARK_RECORD(WordCard, ai_fields, book_key, context, created_at, definition, due, easiness, example,
                example_generated, example_note_id, example_source_id, example_translation, id, interval, language,
                lapses, last_review_at, note_id, phonetic, remark, repetitions, senses, source, sources, suspended_at,
                word)

// Card id to its senses (ascending sense id).
using SenseMap = std::unordered_map<std::int64_t, std::vector<Sense>>;
// Exact stored word text to its sightings (newest first).
using SightingMap = std::unordered_map<std::string, std::vector<Sighting>>;

struct CardExtras {
    SenseMap senses;
    SightingMap sightings;
};

inline constexpr std::size_t kSightingLimit = 2000;

WordRow clone_word_row(const WordRow& row);

// The caller's card, or 404 "单词卡不存在".
Task<WordRow> load_word_card(Process& state, CallerId caller, WordId word);

// The cards of these ids (a list that is not empty), of the user when one is
// given, by id.
Task<std::unordered_map<std::int64_t, WordRow>> load_word_cards_by_id(Process& state,
                                                                      const std::vector<std::int64_t>& ids,
                                                                      std::optional<CallerId> caller);

// Senses by card id and sightings by word text of the rows' cards; at most
// 2000 sightings in all, the newest. No query for an empty list.
Task<CardExtras> load_word_senses_and_occurrences(Process& state, const std::vector<WordRow>& rows,
                                                  CallerId caller);

// Names among phonetic, definition, example, example_translation, in text
// order with repeats; other comma-separated pieces are dropped.
std::vector<std::string> parse_ai_fields_text(const std::optional<std::string>& text);
std::vector<std::string> parse_ai_fields(const WordRow& row);

// `today` stands in for an empty due.
WordCard word_card(const WordRow& row, std::vector<Sense> senses, std::vector<Sighting> sightings,
                   std::string_view today);
// One card per row; a word text's sightings go to its first row only.
std::vector<WordCard> build_word_cards(const std::vector<WordRow>& rows, CardExtras extras, std::string_view today);

// The one-card answer: the row with its senses and sightings.
Task<WordCard> single_word_card(Process& state, CallerId caller, const WordRow& row);

// A "%Y-%m-%d" date moved by `days`; a text that is no such date comes back
// unchanged.
std::string add_days_to_date(std::string_view date, std::int64_t days);
// The date of a "%Y-%m-%d" text (one- or two-digit month and day accepted).
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view text);

}  // namespace pagelark::services::wordbook
