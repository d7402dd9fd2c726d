/*
 * Keeps a user's saved words and the places where they were seen, and joins both with the word
 * cards to give each word a status. Listing, status queries and the answer to a save all rest on
 * load_vocab_word_status, which reads the tables in batches. Saves validate their input and check
 * that the note is the caller's before they open a transaction. Inside it they lock the caller's
 * row in `users`, look for a duplicate and only then insert; without the lock, two parallel
 * requests could both find nothing and insert twice.
 */
#include "services/vocab/vocab.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/record_copy.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"
#include "services/wordbook/word_cards.hpp"

namespace pagelark::services::vocab {
namespace {

// Has to stay in step with EntryRow, into which these columns are decoded.
constexpr std::string_view kEntryColumns = "id, note_id, page, word, context, translation, created_at";
constexpr std::string_view kOccurrenceColumns =
    "id, note_id, note_title, page, quote, prefix, suffix, start_offset, sentence, created_at";

struct EntryRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page;
    std::string word;
    std::optional<std::string> context, translation;
    db::OptTime created_at;
};
PAGELARK_RECORD(EntryRow, id, note_id, page, word, context, translation, created_at)

struct CardBrief {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> definition, phonetic;
    // Not a column: the query derives it from whether suspended_at is set.
    bool suspended = false;
};
PAGELARK_RECORD(CardBrief, id, word, definition, phonetic, suspended)

struct WordStatus {
    std::string word;
    // One of "paused", "learning", "saved" or "none".
    std::string status;
    std::optional<EntryRow> entry;
    std::optional<CardBrief> card;
    // Filled only for a word that has a card, oldest id first.
    std::vector<WordSense> senses;
    std::int64_t occurrence_count = 0;
};


// Gives one result per distinct non-blank word, in the order of the input, including words about
// which nothing is stored. At most four queries run, however many words there are.
Task<std::vector<WordStatus>> load_vocab_word_status(Process& state, CallerId caller,
                                                     const std::vector<std::string>& words) {
    auto norm = normalise_words(words);
    std::vector<WordStatus> out;
    // An empty list would produce "IN ()", which MySQL rejects as a syntax error.
    if (norm.empty()) co_return out;
    auto in = db::placeholders(norm.size());
    // The caller first, then the words: three of the queries below share this list, so their
    // placeholders must keep that order.
    db::Params params{caller};
    for (const auto& w : norm) params.emplace_back(w);
    auto entries = co_await state.pool.fetch_all<EntryRow>(
        std::string("SELECT ") + std::string(kEntryColumns) + " FROM vocab_entries WHERE user_id = ? AND word IN (" +
            in + ")",
        params);
    auto cards = co_await state.pool.fetch_all<CardBrief>(
        "SELECT id, word, definition, phonetic, suspended_at IS NOT NULL AS suspended FROM words WHERE user_id = ? AND "
        "word IN (" +
            in + ")",
        params);
    // Keyed by the exact word. The IN list may also bring rows that differ in letter case, and the
    // look-ups by `w` below leave those out.
    std::unordered_map<std::string, EntryRow> entry_of;
    for (auto& e : entries) entry_of[e.word] = std::move(e);
    std::unordered_map<std::string, CardBrief> card_of;
    for (auto& c : cards) card_of[c.word] = std::move(c);
    std::unordered_map<std::int64_t, std::vector<WordSense>> senses_of;
    std::vector<std::int64_t> card_ids;
    // Takes only cards that match a word exactly, so senses are not read for the others.
    for (const auto& w : norm)
        if (auto it = card_of.find(w); it != card_of.end()) card_ids.push_back(it->second.id);
    if (!card_ids.empty()) {
        db::Params sp{caller};
        for (auto id : card_ids) sp.emplace_back(id);
        auto senses = co_await state.pool.fetch_all(
            "SELECT id, word_id, gloss, note_id, context FROM word_senses WHERE user_id = ? AND word_id IN (" +
                db::placeholders(card_ids.size()) + ") ORDER BY id ASC",
            sp);
        for (const auto& s : senses)
            senses_of[s.get<std::int64_t>("word_id")].push_back(db::decode_record<WordSense>(s));
    }
    // Grouped by the exact bytes: the column's collation folds letter case.
    auto counts = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
        "SELECT CAST(word AS BINARY) AS w, COUNT(*) AS n FROM vocab_occurrences WHERE user_id = ? AND word IN (" + in +
            ") GROUP BY CAST(word AS BINARY)",
        params);
    std::unordered_map<std::string, std::int64_t> count_of;
    for (auto& [w, n] : counts) count_of[std::move(w)] = n;
    for (const auto& w : norm) {
        WordStatus s;
        s.word = w;
        if (auto e = entry_of.find(w); e != entry_of.end()) s.entry = e->second;
        if (auto c = card_of.find(w); c != card_of.end()) {
            s.card = c->second;
            if (auto it = senses_of.find(c->second.id); it != senses_of.end()) s.senses = it->second;
        }
        if (auto n = count_of.find(w); n != count_of.end()) s.occurrence_count = n->second;
        // A card outranks a saved entry: a word that has both is "learning" or "paused", never
        // "saved".
        s.status = s.card ? (s.card->suspended ? "paused" : "learning") : s.entry ? "saved" : "none";
        out.push_back(std::move(s));
    }
    co_return out;
}

// Merges the stored row with the word's status. The names in the copy_fields list have no
// counterpart in EntryRow and are set by hand below it. With a null `st`, the status fields keep
// their defaults.
VocabEntryOut entry_out(const EntryRow& e, std::string_view note_title, bool created, const WordStatus* st) {
    VocabEntryOut o;
    copy_fields<"created, note_title, occurrence_count, senses, status, word_id">(e, o);
    o.created = created;
    o.note_title = note_title;
    if (st) {
        o.occurrence_count = st->occurrence_count;
        o.senses = st->senses;
        o.status = st->status;
        if (st->card) o.word_id = st->card->id;
    }
    return o;
}

// create_vocab_entry calls this after its commit, so the status read here already counts the
// sighting it has just stored.
Task<VocabEntryOut> build_vocab_entry(Process& state, CallerId caller, const EntryRow& e,
                                        std::string note_title, bool created) {
    std::vector<std::string> words{e.word};
    auto st = co_await load_vocab_word_status(state, caller, words);
    co_return entry_out(e, note_title, created, st.empty() ? nullptr : &st.front());
}

// A note that is missing, deleted or owned by someone else gives the same 404, so the answer does
// not reveal which it was. The outer optional stands for the row and the inner one for a NULL
// title, which reads as an empty string.
Task<std::string> fetch_owned_note_title(Process& state, CallerId caller, NoteId note) {
    auto row = co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note, caller);
    if (!row) throw not_found("笔记未找到");
    co_return row->value_or("");
}

// Lets empty text be stored as NULL, so that a column does not hold two forms of "nothing".
std::optional<std::string> non_empty(const std::optional<std::string>& t) {
    if (!t || t->empty()) return std::nullopt;
    return t;
}

// Records one sighting unless it is empty or repeats one of the same note and
// offset. Runs under the caller's user row lock.
Task<std::optional<std::int64_t>> record_vocab_occurrence(db::Transaction& tx, CallerId caller,
                                                          const std::string& word, const CheckedFields& f,
                                                          const std::optional<std::string>& sentence,
                                                          const std::optional<std::string>& note_title) {
    // A note id is enough by itself; without one there must be a sentence or a quote.
    if (!f.note_id && !non_empty(sentence) && !non_empty(f.quote)) co_return std::nullopt;
    // Without both a note and an offset there is no position to compare, so such sightings are
    // stored each time.
    if (f.note_id && f.start_offset) {
        auto dup = co_await tx.fetch_optional<std::int64_t>(
            "SELECT id FROM vocab_occurrences WHERE user_id = ? AND word = ? AND note_id = ? AND start_offset = ? "
            "LIMIT 1",
            caller, word, *f.note_id, *f.start_offset);
        if (dup) co_return std::nullopt;
    }
    // The note's title is copied into the row, and list_vocab_occurrences reads it from there
    // without a join.
    auto r = co_await tx.execute(
        "INSERT INTO vocab_occurrences (user_id, word, note_id, page, quote, prefix, suffix, start_offset, sentence, "
        "note_title, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        caller, word, f.note_id, f.page, non_empty(f.quote), non_empty(f.prefix), non_empty(f.suffix), f.start_offset,
        non_empty(sentence), non_empty(note_title));
    co_return static_cast<std::int64_t>(r.last_insert_id);
}

void check_context(const std::optional<std::string>& context) {
    if (context && utf8::char_count(*context) > 500) throw unprocessable("context 不能超过 500 字符");
}

}  // namespace

// Counts characters, not bytes, and does so before trimming: a short word padded with blanks to 65
// characters is refused. The result is trimmed, but its letter case is kept.
std::string validate_vocab_word(std::string_view word) {
    auto n = utf8::char_count(word);
    if (n < 1 || n > 64) throw unprocessable("单词长度需在 1~64 之间");
    auto t = utf8::trim(word);
    if (t.empty()) throw unprocessable("单词不能为空");
    return std::string(t);
}

// Blank pieces do not use up the limit: "a, ,b" with n = 2 gives "a" and "b". Pieces after the
// limit are dropped silently, and those kept are not trimmed here; normalise_words does that
// later.
std::vector<std::string> split_word_list(std::string_view text, char separator, std::size_t n) {
    std::vector<std::string> out;
    for (std::string_view piece : utf8::split(text, separator)) {
        if (out.size() >= n) break;
        if (!utf8::trim(piece).empty()) out.emplace_back(piece);
    }
    return out;
}

// Trims, cuts to 64 characters and only then removes repeats, so two long words that differ after
// the cut become one. The comparison is exact: "Apple" and "apple" both stay, in the order given.
std::vector<std::string> normalise_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& w : words) {
        std::string t(utf8::take_chars(utf8::trim(w), 64));
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

// Lengths are counted in characters. Nothing is trimmed here, and empty strings pass through;
// record_vocab_occurrence turns them into NULL.
CheckedFields validate_occurrence_fields(const OccurrenceFields& f) {
    auto len = [](const std::optional<std::string>& t, std::size_t max, std::string_view name) {
        if (t && utf8::char_count(*t) > max) throw unprocessable(std::string(name) + " 不能超过 " + std::to_string(max) + " 字符");
    };
    len(f.quote, 500, "quote");
    len(f.prefix, 120, "prefix");
    len(f.suffix, 120, "suffix");
    if (f.page && (*f.page < 0 || *f.page > 100000)) throw unprocessable("page 需在 0~100000 之间");
    if (f.start_offset && *f.start_offset < 0) throw unprocessable("start_offset 不能为负");
    CheckedFields c;
    c.note_id = f.note_id;
    // The range check above makes this narrowing lossless.
    if (f.page) c.page = static_cast<std::int32_t>(*f.page);
    // The column is 32-bit: larger offsets are clamped, never wrapped.
    if (f.start_offset) c.start_offset = static_cast<std::int32_t>(std::min<std::int64_t>(*f.start_offset, 2147483647));
    c.quote = f.quote;
    c.prefix = f.prefix;
    c.suffix = f.suffix;
    return c;
}

// Reads the newest 1000 entries and applies the search text to them in memory, so a search covers
// those entries and no older ones.
Task<std::vector<VocabEntryOut>> list_vocab_entries(Process& state, CallerId caller, ListQuery query) {
    // The LEFT JOIN keeps entries that have no note; their title reads as empty.
    auto rows = co_await state.pool.fetch_all(
        "SELECT e.id, e.note_id, e.page, e.word, e.context, e.translation, e.created_at, n.title FROM vocab_entries e "
        "LEFT JOIN notes n ON n.id = e.note_id WHERE e.user_id = ? ORDER BY e.created_at DESC LIMIT ?",
        caller, 1000);
    std::optional<std::string> needle;
    // A search text of blanks becomes an empty needle, which is found in every word, so nothing is
    // filtered out.
    if (query.q && !query.q->empty()) needle = unicode_lower(utf8::trim(*query.q));
    std::vector<std::pair<EntryRow, std::string>> kept;
    for (const auto& r : rows) {
        auto e = db::decode_record<EntryRow>(r);
        auto title = r.get<std::optional<std::string>>("title").value_or("");
        // An entry is dropped only if the needle is in none of word, translation and note title.
        if (needle && unicode_lower(e.word).find(*needle) == std::string::npos &&
            unicode_lower(e.translation.value_or("")).find(*needle) == std::string::npos &&
            unicode_lower(title).find(*needle) == std::string::npos)
            continue;
        kept.emplace_back(std::move(e), std::move(title));
    }
    std::vector<std::string> words;
    for (const auto& k : kept) words.push_back(k.first.word);
    auto statuses = co_await load_vocab_word_status(state, caller, words);
    std::unordered_map<std::string, const WordStatus*> by_word;
    // These pointers go into `statuses`, which must not change until the output is built.
    for (const auto& s : statuses) by_word[s.word] = &s;
    std::vector<VocabEntryOut> out;
    out.reserve(kept.size());
    for (const auto& [e, title] : kept) {
        // Statuses are keyed by the normalised word, so an entry stored in another form, such as
        // with blanks around it, finds none and is listed without status.
        auto it = by_word.find(e.word);
        out.push_back(entry_out(e, title, true, it == by_word.end() ? nullptr : it->second));
    }
    co_return out;
}

// Saves the word, or returns the entry that already exists, with `created` telling the two apart.
// An existing entry is left untouched: the context, page and sighting sent along are then not
// stored.
Task<VocabEntryOut> create_vocab_entry(Process& state, CallerId caller, VocabCreateIn in) {
    auto word = validate_vocab_word(in.word);
    check_context(in.context);
    std::optional<std::string> context;
    // Trimmed before the emptiness test, so that a context of blanks is stored as NULL.
    if (in.context) context = std::string(utf8::trim(*in.context));
    context = non_empty(context);
    auto fields = validate_occurrence_fields(in.occurrence());
    std::optional<std::string> note_title;
    // Done ahead of the transaction: a note that is not the caller's ends the request before
    // anything is locked or written.
    if (fields.note_id) note_title = co_await fetch_owned_note_title(state, caller, NoteId{*fields.note_id});

    static const std::string kFind = "SELECT " + std::string(kEntryColumns) +
                                     " FROM vocab_entries WHERE user_id = ? AND word = ? LIMIT 1";
    std::optional<EntryRow> found, fresh;
    {
        // Under the user's row lock: parallel saves of one word make one entry.
        auto tx = co_await state.pool.begin();
        // create_vocab_occurrence takes the same lock, so a save and a new sighting of one user
        // also wait for each other.
        co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
        found = co_await tx.fetch_optional<EntryRow>(kFind, caller, word);
        if (!found) {
            auto r = co_await tx.execute(
                "INSERT INTO vocab_entries (user_id, note_id, page, word, context, created_at) VALUES (?, ?, ?, ?, ?, "
                "NOW())",
                caller, fields.note_id, fields.page, word, context);
            // Read back for the values the database sets itself, the id and created_at.
            fresh = co_await tx.fetch_optional<EntryRow>(
                "SELECT " + std::string(kEntryColumns) + " FROM vocab_entries WHERE id = ? LIMIT 1",
                static_cast<std::int64_t>(r.last_insert_id));
            if (!fresh) throw internal_error("生词写入后读不到");
            // The result is not needed: a sighting with neither note nor text is simply not
            // recorded, and the entry is saved all the same.
            co_await record_vocab_occurrence(tx, caller, word, fields, context, note_title);
        }
        // Also reached when the entry was found; the commit then only releases the lock.
        co_await tx.commit();
    }
    if (found) {
        // The title belongs to the note stored with the entry, which may differ from the note
        // named in this request.
        auto title = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT n.title FROM vocab_entries e LEFT JOIN notes n ON n.id = e.note_id WHERE e.id = ? LIMIT 1",
            found->id);
        // Empty if the row is gone, if the entry has no note or if the title is NULL.
        std::string t = title && *title ? **title : std::string();
        co_return co_await build_vocab_entry(state, caller, *found, t, false);
    }
    co_return co_await build_vocab_entry(state, caller, *fresh, std::string(), true);
}

// With the owner in the condition, another user's entry is reported as missing. The statement does
// not touch the word's recorded sightings.
Task<void> delete_vocab_entry(Process& state, CallerId caller, VocabEntryId entry) {
    auto r = co_await state.pool.execute("DELETE FROM vocab_entries WHERE id = ? AND user_id = ?", entry, caller);
    if (r.rows_affected == 0) throw not_found("生词不存在");
}

// The 2000 characters limit the whole list, of which the first 20 non-blank words are used.
// Repeats are merged, so there may be fewer results than words sent; each one names its word for
// matching.
Task<std::vector<VocabWordStatusOut>> get_vocab_status(Process& state, CallerId caller, StatusQuery query) {
    auto n = utf8::char_count(query.words);
    if (n < 1 || n > 2000) throw unprocessable("words 长度需在 1~2000 之间");
    auto pieces = split_word_list(query.words, ',', 20);
    auto statuses = co_await load_vocab_word_status(state, caller, pieces);
    std::vector<VocabWordStatusOut> out;
    out.reserve(statuses.size());
    for (auto& s : statuses) {
        VocabWordStatusOut o;
        // Without a card or an entry, the fields that belong to it keep their defaults.
        if (s.card) {
            o.definition = s.card->definition;
            o.phonetic = s.card->phonetic;
            o.suspended = s.card->suspended;
            o.word_id = s.card->id;
        }
        if (s.entry) {
            o.entry_context = s.entry->context;
            o.entry_id = s.entry->id;
        }
        o.occurrence_count = s.occurrence_count;
        o.senses = std::move(s.senses);
        o.status = std::move(s.status);
        o.word = std::move(s.word);
        out.push_back(std::move(o));
    }
    co_return out;
}

// Records a sighting of a word the user already has as a card or an entry. The status is returned
// in any case, so the caller can tell an unknown word from a sighting that was not stored.
Task<OccurrenceAdded> create_vocab_occurrence(Process& state, CallerId caller, OccurrenceCreateIn in) {
    auto word = validate_vocab_word(in.word);
    check_context(in.context);
    auto sentence = non_empty(in.context);
    auto fields = validate_occurrence_fields(in.occurrence());
    std::optional<std::string> note_title;
    if (fields.note_id) note_title = co_await fetch_owned_note_title(state, caller, NoteId{*fields.note_id});
    std::vector<std::string> words{word};
    auto statuses = co_await load_vocab_word_status(state, caller, words);
    OccurrenceAdded out;
    out.status = statuses.empty() ? "none" : statuses.front().status;
    // Words the user has not saved get no sightings; this returns before a transaction is opened.
    if (out.status == "none") co_return out;
    std::optional<std::int64_t> id;
    {
        // Under the user's row lock: equal sightings at once make one row.
        auto tx = co_await state.pool.begin();
        co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
        id = co_await record_vocab_occurrence(tx, caller, word, fields, sentence, note_title);
        co_await tx.commit();
    }
    // No id means that the sighting repeats a stored one or has neither note nor text; this is not
    // an error.
    if (!id) co_return out;
    // Read back so that the answer shows what was stored, such as the creation time and a clamped
    // offset.
    auto row = co_await state.pool.fetch_optional<OccurrenceOut>(
        "SELECT " + std::string(kOccurrenceColumns) + " FROM vocab_occurrences WHERE id = ? LIMIT 1", *id);
    if (!row) throw internal_error("遭遇记录写入后读不到");
    out.added = true;
    out.occurrence = std::move(*row);
    co_return out;
}

// Returns the 20 latest sightings. The word is compared as sent, without trimming.
Task<std::vector<OccurrenceOut>> list_vocab_occurrences(Process& state, CallerId caller, OccurrencesQuery query) {
    auto n = utf8::char_count(query.word);
    if (n < 1 || n > 64) throw unprocessable("word 长度需在 1~64 之间");
    // Ordering by id as well fixes the order of rows with the same created_at, so the limit cuts
    // at the same place each time.
    co_return co_await state.pool.fetch_all<OccurrenceOut>(
        "SELECT " + std::string(kOccurrenceColumns) +
            " FROM vocab_occurrences WHERE user_id = ? AND word = ? ORDER BY created_at DESC, id DESC LIMIT ?",
        caller, query.word, 20);
}

}  // namespace pagelark::services::vocab
