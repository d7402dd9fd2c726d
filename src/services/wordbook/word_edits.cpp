/*
 * Changes single word cards and copies vocabulary entries into the word book. Adding a sense,
 * choosing an example and applying a split share one pattern: lock the card's row, work out the
 * new values, write what differs, then reload the card once the transaction's scope has closed.
 * Deleting a sense is a single statement without that lock. The vocabulary import locks the user's
 * row instead and returns counts rather than a card.
 */
#include "services/wordbook/word_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"
#include "services/wordbook/word_books.hpp"
#include "services/wordbook/word_cards.hpp"

namespace pagelark::services::wordbook {
namespace {

// What an edit reads before it decides whether to write. The optionals keep NULL apart from empty
// text, and the comparisons below depend on that difference.
struct CardFields {
    std::string word;
    std::optional<std::string> definition, remark, example, example_translation;
    std::optional<std::int64_t> example_note_id, example_source_id;
    std::int64_t example_generated = 0;
    std::optional<std::string> ai_fields;
};
PAGELARK_RECORD(CardFields, word, definition, remark, example, example_translation, example_note_id,
                example_source_id, example_generated, ai_fields)

// A vocabulary entry taken into the word book.
struct VocabPick {
    std::string word;
    std::optional<std::string> translation;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
};
PAGELARK_RECORD(VocabPick, word, translation, note_id, context)

// The card's fields under its row lock, or 404.
Task<CardFields> lock_card_fields(db::Transaction& tx, CallerId caller, WordId word) {
    // The lock lasts until the transaction ends, so two edits of one card cannot both decide from
    // the same old values. With the owner in the condition, another user's card looks the same as
    // a missing one.
    auto row = co_await tx.fetch_optional<CardFields>(
        "SELECT word, definition, remark, example, example_translation, example_note_id, example_source_id, "
        "example_generated, ai_fields FROM words WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE",
        word, caller);
    if (!row) throw not_found("单词卡不存在");
    co_return std::move(*row);
}

// Trims the stored glosses so that duplicate checks ignore surrounding blanks; the table itself is
// not changed.
Task<std::vector<std::string>> trimmed_glosses(db::Transaction& tx, CallerId caller, WordId word) {
    auto rows = co_await tx.fetch_all<std::string>("SELECT gloss FROM word_senses WHERE user_id = ? AND word_id = ?",
                                                   caller, word);
    for (auto& g : rows) g = std::string(utf8::trim(g, true));
    co_return rows;
}

// Goes through state and not through a transaction, so callers close theirs first to have their
// changes visible.
Task<WordCard> reload_card(Process& state, CallerId caller, WordId word) {
    auto row = co_await load_word_card(state, caller, word);
    co_return co_await single_word_card(state, caller, row);
}

}  // namespace

// Keeps the four known names in order of first appearance, without repeats, and gives nullopt
// rather than empty text when none is left: example, word, example becomes "example".
std::optional<std::string> join_ai_field_names(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& n : names) {
        if (n != "phonetic" && n != "definition" && n != "example" && n != "example_translation") continue;
        if (std::find(kept.begin(), kept.end(), n) == kept.end()) kept.push_back(n);
    }
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (const auto& n : kept) out += (out.empty() ? "" : ",") + n;
    return out;
}

Task<WordCard> add_word_sense(Process& state, CallerId caller, WordId word, SenseCreateIn in) {
    {
        auto tx = co_await state.pool.begin();
        auto card = co_await lock_card_fields(tx, caller, word);
        auto glosses = co_await trimmed_glosses(tx, caller, word);
        // A gloss the card already has is no error: nothing is written and the card is returned as
        // it stands. The stored side is trimmed, in.gloss is compared as given.
        if (std::find(glosses.begin(), glosses.end(), in.gloss) == glosses.end()) {
            co_await tx.execute(
                "INSERT INTO word_senses (user_id, word_id, gloss, note_id, context, created_at) VALUES (?, ?, ?, ?, "
                "?, NOW())",
                caller, word, in.gloss, in.note_id, in.context);
            // The first gloss also serves as the definition when the card has none or just blanks;
            // an existing definition is left alone.
            if (!card.definition || utf8::trim(*card.definition, true).empty())
                co_await tx.execute("UPDATE words SET definition = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                    in.gloss, word, caller);
            co_await tx.commit();
        }
    }
    co_return co_await reload_card(state, caller, word);
}

Task<WordCard> delete_word_sense(Process& state, CallerId caller, WordId word, SenseId sense) {
    co_await load_word_card(state, caller, word);
    // Sense, owner and card must match together, so a sense of another card deletes 0 rows and
    // ends in the 404 below. The card's definition is not touched, even if it was once copied from
    // this gloss.
    auto r = co_await state.pool.execute("DELETE FROM word_senses WHERE id = ? AND user_id = ? AND word_id = ?",
                                         sense, caller, word);
    if (r.rows_affected == 0) throw not_found("义项不存在");
    co_return co_await reload_card(state, caller, word);
}

Task<WordCard> set_word_example_source(Process& state, CallerId caller, WordId word, ExampleSourceIn in) {
    const OccurrenceId occurrence = in.occurrence;
    {
        auto tx = co_await state.pool.begin();
        auto card = co_await lock_card_fields(tx, caller, word);
        auto occ = co_await tx.fetch_optional("SELECT id, word, note_id, sentence FROM vocab_occurrences WHERE id = ? "
                                              "AND user_id = ?",
                                              occurrence, caller);
        // An occurrence is tied to the card by its word text, compared exactly and with case.
        // Values are read by their position in the SELECT: 0 id, 1 word, 2 note_id, 3 sentence.
        if (!occ || occ->get<std::string>(std::size_t{1}) != card.word) throw not_found("该来源不属于这个单词");
        auto occ_id = occ->get<std::int64_t>(std::size_t{0});
        auto occ_note = occ->get<std::optional<std::int64_t>>(2);
        auto sentence = occ->get<std::optional<std::string>>(3);
        std::string example = sentence ? std::string(utf8::trim(*sentence, true)) : std::string();
        if (example.empty()) throw conflict("这条来源没有原句快照，无法设为复习例句");
        auto names = parse_ai_fields_text(card.ai_fields);
        // The new sentence replaces the example and the translation is cleared, so neither may
        // stay listed in ai_fields. A list of definition and example shrinks to definition;
        // example alone becomes NULL.
        std::erase_if(names, [](const std::string& n) { return n == "example" || n == "example_translation"; });
        auto ai = join_ai_field_names(names);
        // Choosing the same source again writes nothing and leaves updated_at as it was. Every
        // column the UPDATE sets from data or a constant has to be compared here, or a change in
        // it would be lost.
        bool same = card.example == example && !card.example_translation && card.example_note_id == occ_note &&
                    card.example_source_id == occ_id && card.example_generated == 0 && card.ai_fields == ai;
        if (!same) {
            co_await tx.execute(
                "UPDATE words SET example = ?, example_translation = NULL, example_note_id = ?, example_source_id = ?, "
                "example_generated = 0, ai_fields = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                example, occ_note, occ_id, ai, word, caller);
            co_await tx.commit();
        }
    }
    co_return co_await reload_card(state, caller, word);
}

Task<WordCard> apply_word_split(Process& state, CallerId caller, WordId word, SplitApplyIn in) {
    {
        auto tx = co_await state.pool.begin();
        auto card = co_await lock_card_fields(tx, caller, word);
        std::string definition(utf8::take_chars(in.core, 2000));
        auto names = parse_ai_fields_text(card.ai_fields);
        // Starts from the stored text and is rebuilt only if definition was listed, so an
        // unrelated list does not count as a change.
        auto ai = card.ai_fields;
        if (auto it = std::find(names.begin(), names.end(), "definition"); it != names.end()) {
            names.erase(it);
            ai = join_ai_field_names(names);
        }
        std::optional<std::string> remark;
        // Trimmed before the cut, so leading blanks do not use up the 500 characters. A missing or
        // blank remark becomes NULL and clears the old one.
        if (auto t = utf8::take_chars(utf8::trim(in.remark ? std::string_view(*in.remark) : std::string_view(), true), 500);
            !t.empty())
            remark = std::string(t);
        auto known_list = co_await trimmed_glosses(tx, caller, word);
        std::unordered_set<std::string> known(known_list.begin(), known_list.end());
        // Puts the new definition among the known glosses, so an extra that repeats it is not
        // stored as a sense.
        known.insert(definition);
        std::vector<std::string> fresh;
        // The limit of 20 applies to positions in the input; blank and repeated extras use it up
        // as well.
        for (std::size_t i = 0; i < in.extras.size() && i < 20; ++i) {
            std::string item(utf8::take_chars(utf8::trim(in.extras[i], true), 2000));
            if (item.empty() || !known.insert(item).second) continue;
            fresh.push_back(std::move(item));
        }
        // Covers the card's own columns only. New senses are inserted even when the card itself
        // stays the same.
        bool changed = card.definition != definition || card.remark != remark || card.ai_fields != ai;
        if (changed)
            co_await tx.execute(
                "UPDATE words SET definition = ?, remark = ?, ai_fields = ?, updated_at = NOW() WHERE id = ? AND "
                "user_id = ?",
                definition, remark, ai, word, caller);
        for (const auto& s : fresh)
            co_await tx.execute("INSERT INTO word_senses (user_id, word_id, gloss, created_at) VALUES (?, ?, ?, NOW())",
                                caller, word, s);
        co_await tx.commit();
    }
    co_return co_await reload_card(state, caller, word);
}

Task<WordsAdded> import_words_from_vocab(Process& state, CallerId caller, LanguageQuery query, FromVocabIn in) {
    const std::string language = query.language.value_or("en");
    // An entry_id of 0 counts as not given, and a real one takes precedence over all. An id that
    // matches no entry of the user ends with 0 added and 0 skipped.
    bool one = in.entry_id && *in.entry_id != 0;
    if (!one && !in.all) throw bad_request("指定 entry_id 或 all=true");
    auto due = today_cst_string(state.clock);
    auto created_at = now_cst_secs(state.clock);
    auto tx = co_await state.pool.begin();
    // The user's row lock keeps concurrent imports from adding one word twice.
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    std::vector<VocabPick> entries;
    if (one)
        entries = co_await tx.fetch_all<VocabPick>(
            "SELECT word, translation, note_id, context FROM vocab_entries WHERE user_id = ? AND id = ?", caller,
            *in.entry_id);
    else
        entries = co_await tx.fetch_all<VocabPick>(
            "SELECT word, translation, note_id, context FROM vocab_entries WHERE user_id = ? ORDER BY created_at ASC "
            "LIMIT 500",
            caller);
    auto stored = co_await tx.fetch_all<std::string>("SELECT word FROM words WHERE user_id = ?", caller);
    std::unordered_set<std::string> known;
    for (const auto& w : stored) known.insert(unicode_lower(w));
    std::int64_t added = 0, skipped = 0;
    for (const auto& e : entries) {
        // The lower-case key serves the comparison alone; the word is stored in its original
        // spelling. The set also grows with the batch, so of Run and run the earlier entry is
        // added and the later one skipped.
        if (!known.insert(unicode_lower(e.word)).second) {
            ++skipped;
            continue;
        }
        co_await tx.execute(
            "INSERT INTO words (user_id, word, definition, language, source, note_id, context, due, easiness, "
            "`interval`, repetitions, lapses, example_generated, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, 2.5, 0, 0, 0, 0, ?, NOW())",
            caller, e.word, e.translation, language, std::string("vocab"), e.note_id, e.context, due, created_at);
        ++added;
    }
    co_await tx.commit();
    co_return WordsAdded{added, skipped};
}

}  // namespace pagelark::services::wordbook
