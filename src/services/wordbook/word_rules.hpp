#pragma once
// The word book's pure rules: the review scheduler, the input checks, the
// list filters, the seeded order of the review queue (the Python back end's
// random.Random(text) and its shuffle, so both servers show one order), the
// streaks, the batch-update plan and the group object.
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/wordbook/word_cards.hpp"

namespace pagelark::services::wordbook {

// ---- scheduler

// SM-2 variant: sets easiness, interval, repetitions, lapses and due of the
// row from the rating (1..4) and today's "%Y-%m-%d" text.
void schedule_word_review(WordRow& row, std::int32_t rating, std::string_view today);

// ---- input checks

struct WordCreateIn {
    static constexpr std::string_view kTypeName = "WordCreateIn";
    std::string word;
    std::string language = "en";
    std::optional<std::string> phonetic, definition, example, example_translation;
    std::string source = "manual";
    std::optional<std::string> book_key;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
    std::optional<std::int32_t> page;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int32_t> start_offset;
};
PAGELARK_RECORD(WordCreateIn, word, language, phonetic, definition, example, example_translation, source, book_key,
                note_id, context, page, quote, prefix, suffix, start_offset)
PAGELARK_DEFAULTED(WordCreateIn, language, source)

bool is_word_language(std::string_view language) noexcept;
// 422 "{name} 超出长度上限 {max}" when the text has more than max characters.
void check_word_text_length(const std::optional<std::string>& text, std::size_t max_chars, std::string_view name);
// Trims the word in place, then checks it, the language and every length.
void validate_word_create(WordCreateIn& in);

// ---- text fields and the batch-update plan

// Current text of phonetic, definition, example, example_translation or
// remark; none for a NULL field or another name.
std::optional<std::string> get_word_text_field(const WordRow& row, std::string_view name);

struct FieldChange {
    std::string field;
    std::string new_value;
    std::optional<std::string> old_value;
    std::string mode;  // "fill_empty" | "overwrite"
};
std::vector<FieldChange> plan_batch_word_changes(const WordRow& row,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 bool overwrite);

// ---- statement fragments

struct SqlBuild {
    std::string sql;
    db::Params params;
    void bind(std::string_view text, db::Param value) {
        sql += text;
        sql += '?';
        params.push_back(std::move(value));
    }
};

void push_word_list_filters(SqlBuild& q, CallerId caller, const std::optional<std::string>& pattern,
                            std::string_view status, std::string_view today,
                            const std::optional<std::string>& language);
void push_language_book_filters(SqlBuild& q, const std::optional<std::string>& language,
                                const std::optional<std::string>& book_key);

// ---- the seeded generator

class SeededGenerator {
public:
    // MT19937 by init_by_array over the text's UTF-8 bytes followed by their
    // SHA-512 digest, read as one big-endian number.
    explicit SeededGenerator(std::string_view text);
    // The reference init_by_array over 32-bit key words.
    explicit SeededGenerator(const std::vector<std::uint32_t>& key);

    std::uint32_t draw();
    // Uniform below n (1 <= n < 2^32): top bits of draws, redrawn when too big.
    std::uint32_t below(std::uint32_t n);

    template <class T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = items.size(); i-- > 1;) {
            std::size_t j = below(static_cast<std::uint32_t>(i + 1));
            std::swap(items[i], items[j]);
        }
    }

private:
    void init_by_array(const std::vector<std::uint32_t>& key);
    std::array<std::uint32_t, 624> state_{};
    std::size_t position_ = 624;
};

SeededGenerator seed_text_generator(std::string_view text);

// The key words of a text seed, least significant first.
std::vector<std::uint32_t> text_seed_key(std::string_view text);

// Shuffles each run of equal due texts with its own seeded generator.
void shuffle_due_ties(std::vector<WordRow>& rows, CallerId caller, std::string_view today);

// "wn-queue:<user>:<today>:new"
std::string new_cards_seed(CallerId caller, std::string_view today);

// ---- statistics helpers

// (current, best); days ascending, rest weekdays 0 = Monday .. 6 = Sunday.
std::pair<std::int64_t, std::int64_t> compute_review_streaks(const std::vector<std::chrono::year_month_day>& days,
                                                             std::chrono::year_month_day today,
                                                             const std::set<int>& rest_weekdays);

std::int64_t count_first_reviewed_today(const std::vector<std::pair<std::int64_t, db::OptTime>>& rows,
                                        std::string_view today);

// x rounded to 4 places, halves to even.
double round4(double x);

struct WilsonInterval {
    double value = 0, lo = 0, hi = 0;
};
// ok of n with z = 1.96, each rounded to 4 places; n >= 1.
WilsonInterval wilson_interval(std::int64_t ok, std::int64_t n);

// Rest weekdays (0 = Sunday .. 6 = Saturday) from the settings JSON text:
// review_reminder.rest_days, integers 0..6, sorted, unique.
std::vector<int> parse_rest_days(const std::optional<std::string>& settings);

// The answer of the adds that skip words the user has.
struct WordsAdded {
    std::int64_t added = 0;
    std::int64_t skipped = 0;
};
PAGELARK_RECORD(WordsAdded, added, skipped)

// ---- groups

struct WordGroupItem {
    std::int64_t group_id = 0;
    std::int32_t position = 0;
    std::int64_t word_id = 0;
    std::string word;
    std::optional<std::string> phonetic, definition, example, example_translation;
};
PAGELARK_RECORD(WordGroupItem, group_id, position, word_id, word, phonetic, definition, example, example_translation)

// A group's word, as answered: the item without its group.
struct GroupWord {
    std::int32_t position = 0;
    std::int64_t word_id = 0;
    std::string word;
    std::optional<std::string> phonetic, definition, example, example_translation;
};
PAGELARK_RECORD(GroupWord, position, word_id, word, phonetic, definition, example, example_translation)

struct WordGroupOut {
    db::OptTime created_at;
    std::int64_t id = 0;
    std::vector<GroupWord> items;
};
PAGELARK_RECORD(WordGroupOut, created_at, id, items)

// Sorts the items by position (stable) and gives the group.
WordGroupOut word_group_out(WordGroupId group, const db::OptTime& created_at, std::vector<WordGroupItem>& items);

}  // namespace pagelark::services::wordbook
