/*
 * Finds a word's meaning in local data, the caller's own rows before the built-in books.
 * LookupIn::from_body checks the shape of the request; run_vocab_lookup checks its limits, then
 * asks the cards, the vocabulary entries and the book index in turn and stops at the first meaning
 * that is not blank. The index is built file by file through index_word_book_file and read as a
 * shared snapshot. Inflected words reach it through lemma_candidates, whose order decides which
 * headword answers. Keys are made by index_key when building and when reading, so both sides must
 * lower-case words the same way.
 */
#include "services/vocab/lookup.hpp"

#include <boost/json.hpp>


#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"
#include "services/vocab/vocab.hpp"

namespace pagelark::services::vocab {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Forms that the suffix rules in lemma_candidates would not lead back to their base. The left side
// must be lower case, as it is compared exactly with the lower-cased word.
constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
    {"came", "come"},   {"did", "do"},          {"does", "do"},     {"went", "go"},      {"gone", "go"},
    {"saw", "see"},     {"seen", "see"},        {"made", "make"},   {"took", "take"},    {"taken", "take"},
    {"got", "get"},     {"given", "give"},      {"found", "find"},  {"thought", "think"}, {"told", "tell"},
    {"said", "say"},    {"knew", "know"},       {"known", "know"},  {"wrote", "write"},  {"written", "write"},
    {"ran", "run"},     {"ate", "eat"},         {"eaten", "eat"},   {"drank", "drink"},  {"bought", "buy"},
    {"brought", "bring"}, {"felt", "feel"},     {"left", "leave"},  {"kept", "keep"},    {"slept", "sleep"},
    {"met", "meet"},    {"paid", "pay"},        {"was", "be"},      {"were", "be"},      {"been", "be"},
    {"is", "be"},       {"am", "be"},           {"are", "be"},      {"has", "have"},     {"had", "have"},
    {"lost", "lose"},   {"children", "child"},  {"men", "man"},     {"women", "woman"},  {"feet", "foot"},
};

std::string compact_json(const bj::value& v) { return bj::serialize(v); }

}  // namespace

// The separator keeps the parts from running together: without it, "en" with "gb" and "eng" with
// "b" would share a key. The caller has to lower-case the word.
std::string index_key(std::string_view language, std::string_view lower_word) {
    std::string k(language);
    k += '\x1f';
    k += lower_word;
    return k;
}

// Adds a file's words all or none: they collect in `fresh`, and a structural error returns nullopt
// before any of them reaches `index`. `language` applies to books that name none of their own.
std::optional<WordBookIndex> index_word_book_file(std::string_view text, std::string_view language,
                                                  WordBookIndex index) {
    std::error_code ec;
    bj::parse_options opts;
    // Boost.JSON allows 32 nested levels by default. Anything deeper than the limit set here is a
    // parse error and drops the file.
    opts.max_depth = 127;
    bj::value doc = bj::parse(text, ec, {}, opts);
    if (ec || !doc.is_array()) return std::nullopt;
    WordBookIndex fresh;
    for (const auto& b : doc.get_array()) {
        const auto* book = b.if_object();
        if (!book) return std::nullopt;
        // Absent or null gives the fallback; a value of another type gives nullopt, which rejects
        // the whole file below.
        auto text_member = [&](std::string_view name, std::string fallback) -> std::optional<std::string> {
            auto it = book->find(name);
            if (it == book->end() || it->value().is_null()) return fallback;
            if (!it->value().is_string()) return std::nullopt;
            return std::string(it->value().get_string());
        };
        auto lang = text_member("language", std::string(language));
        auto name = text_member("name", "");
        if (!lang || !name) return std::nullopt;
        auto words_it = book->find("words");
        // A book without words is passed over, but `words` of a wrong type rejects the file.
        if (words_it == book->end() || words_it->value().is_null()) continue;
        if (!words_it->value().is_array()) return std::nullopt;
        for (const auto& w : words_it->value().get_array()) {
            const auto* arr = w.if_array();
            // A row is headword, phonetic, definition; further elements are ignored. A bad row
            // costs only itself, unlike a bad book.
            if (!arr || arr->size() < 3 || !(*arr)[0].is_string() || !(*arr)[2].is_string()) continue;
            auto head = utf8::trim((*arr)[0].get_string());
            auto def = utf8::trim((*arr)[2].get_string());
            if (head.empty() || def.empty()) continue;
            const auto& ph = (*arr)[1];
            std::string phonetic = ph.is_null()     ? std::string()
                                   : ph.is_string() ? std::string(utf8::trim(ph.get_string()))
                                                    : compact_json(ph);
            auto key = index_key(*lang, unicode_lower(head));
            // The first entry for a key wins, across earlier files and within this one. Headwords
            // that differ only in letter case share a key.
            if (index.contains(key) || fresh.contains(key)) continue;
            fresh.emplace(std::move(key), WordBookIndexEntry{std::string(def), std::move(phonetic), *name});
        }
    }
    for (auto& [k, v] : fresh) index.emplace(k, std::move(v));
    return index;
}

WordBookIndex lookup_in_word_books(const fs::path& data_dir) {
    WordBookIndex index;
    // The order of the files is their precedence, because later ones cannot replace a key.
    for (const auto& f : wordbook::kWordBookFiles) {
        auto text = wordbook::read_data_file(data_dir / f.file, wordbook::kMaxWordBookFileBytes);
        if (!text) continue;
        // Passed as a copy, so a rejected file leaves the words gathered so far intact.
        auto next = index_word_book_file(*text, f.code, index);
        if (next) index = std::move(*next);
    }
    return index;
}

// Guesses base forms by spelling alone and leaves it to the index to tell which of them are words.
// "running" gives running, runn, runne, run; "studies" gives studies, study, studi, studie.
// Expects lower case, since the suffixes are compared exactly.
std::vector<std::string> lemma_candidates(std::string_view x) {
    std::vector<std::string> list{std::string(x)};
    for (const auto& [form, lemma] : kIrregular)
        if (form == x) {
            list.emplace_back(lemma);
            break;
        }
    // "dog's" gives "dog". A leading apostrophe leaves an empty string, which is dropped at the
    // end.
    if (auto q = x.find('\''); q != std::string_view::npos) list.emplace_back(x.substr(0, q));
    auto minus = [&](std::string_view suffix) { return std::string(x.substr(0, x.size() - suffix.size())); };
    // Undoes a doubled final consonant: "stopped" leaves "stopp", from which this makes "stop".
    auto doubled = [&](const std::string& s) {
        if (utf8::char_count(s) >= 3 && s.size() >= 2 && s[s.size() - 1] == s[s.size() - 2])
            list.push_back(s.substr(0, s.size() - 1));
    };
    // Shorter words are not stripped, or "bed" would be tried as "b".
    if (utf8::char_count(x) >= 4) {
        if (x.ends_with("ies")) list.push_back(minus("ies") + "y");
        // Spelling does not tell which ending was added, so both are tried: "boxes" needs "box",
        // "makes" needs "make".
        if (x.ends_with("es")) {
            list.push_back(minus("es"));
            list.push_back(minus("s"));
        } else if (x.ends_with("s")) {
            list.push_back(minus("s"));
        }
        if (x.ends_with("ied")) list.push_back(minus("ied") + "y");
        if (x.ends_with("ed")) {
            auto s = minus("ed");
            list.push_back(s);
            list.push_back(minus("d"));
            doubled(s);
        } else if (x.ends_with("ing")) {
            auto s = minus("ing");
            list.push_back(s);
            list.push_back(s + "e");
            doubled(s);
        }
        // Both cuts are needed here too: "taller" needs "tall", "larger" needs "large".
        if (x.ends_with("er")) {
            list.push_back(minus("er"));
            list.push_back(minus("r"));
        } else if (x.ends_with("est")) {
            list.push_back(minus("est"));
            list.push_back(minus("st"));
        }
        if (x.ends_with("ly")) list.push_back(minus("ly"));
    }
    std::vector<std::string> out;
    for (const auto& c : list) {
        // Repeats keep their first place, so the word itself stays ahead of its guessed forms and
        // an own headword such as "left" wins over "leave".
        auto t = unicode_lower(utf8::trim(c));
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::shared_ptr<const WordBookIndex> WordBookIndexCache::snapshot(const fs::path& data_dir) {
    return index_.get(data_dir, lookup_in_word_books);
}

// Checks shape only; lengths and language codes are left to run_vocab_lookup. Unknown members are
// ignored, and a null context or language counts as not given.
LookupIn LookupIn::from_body(std::string_view body) {
    auto refuse = [] { return unprocessable("请求体必须是 JSON 对象"); };
    if (!utf8::is_valid(body)) throw refuse();
    auto parsed = parse_py_json(body);
    if (!parsed || !parsed.value.is_obj()) throw refuse();
    LookupIn in;
    bool has_word = false;
    std::vector<std::string_view> seen;
    for (const auto& [k, v] : parsed.value.as_obj()) {
        if (k != "word" && k != "context" && k != "language") continue;
        // A repeated member is refused rather than letting one of its values win. `seen` holds
        // views into `parsed`, which outlives the loop.
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) throw refuse();
        seen.push_back(k);
        if (k == "word") {
            if (!v.is_str()) throw refuse();
            in.word = v.as_str();
            has_word = true;
        } else {
            if (!v.is_str() && !v.is_null()) throw refuse();
            auto& slot = k == "context" ? in.context : in.language;
            if (v.is_str()) slot = v.as_str();
        }
    }
    if (!has_word) throw refuse();
    return in;
}

namespace {

LookupOut answer(std::string_view book, std::string_view definition, std::string_view phonetic,
                 std::string_view source, std::string_view word) {
    return {std::string(book), std::string(definition), std::string(phonetic), std::string(source), std::string(word)};
}

// The word book's card of the word, as the look-up reads it.
struct CardMeaning {
    std::string word;
    std::optional<std::string> definition, phonetic;
};
PAGELARK_RECORD(CardMeaning, word, definition, phonetic)

struct EntryMeaning {
    std::string word;
    std::optional<std::string> translation;
};
PAGELARK_RECORD(EntryMeaning, word, translation)

// The user's row of the word in `table`: as typed first, then lower-cased.
template <class T>
Task<std::optional<T>> find_user_word(Process& state, std::string_view columns, std::string_view table,
                                      CallerId caller, const std::string& word, const std::string& lower) {
    // Column and table names cannot be bound as parameters, so they are joined into the text and
    // must be constants of the program, as in both calls below. The caller and the word are bound.
    const std::string head = "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE user_id = ? AND ";
    auto row = co_await state.pool.fetch_optional<T>(head + "word = ? LIMIT 1", caller, word);
    if (!row) row = co_await state.pool.fetch_optional<T>(head + "LOWER(word) = ? LIMIT 1", caller, lower);
    co_return row;
}

}  // namespace

// A row whose meaning is blank does not end the search; the next source is asked. The context is
// checked for length but has no influence on the answer.
Task<std::optional<LookupOut>> run_vocab_lookup(Process& state, WordBookIndexCache& cache, CallerId caller,
                                                LookupIn in) {
    auto w = validate_vocab_word(in.word);
    if (in.context && utf8::char_count(*in.context) > 500) throw unprocessable("context 不能超过 500 字符");
    if (in.language && *in.language != "en" && *in.language != "ko" && *in.language != "ja")
        throw unprocessable("language 只能是 en / ko / ja");
    std::string language = in.language.value_or("en");
    auto lw = unicode_lower(w);

    auto card = co_await find_user_word<CardMeaning>(state, "id, word, definition, phonetic, suspended_at", "words",
                                                     caller, w, lw);
    // A suspended card answers as well, since the query does not filter on it.
    if (card) {
        auto def = card->definition.value_or("");
        // `t` is a view into `def`, which has to live until answer() has copied it.
        auto t = utf8::trim(def);
        if (!t.empty()) {
            auto ph = card->phonetic.value_or("");
            co_return answer("", t, utf8::trim(ph), "word_book", card->word);
        }
    }
    auto entry = co_await find_user_word<EntryMeaning>(
        state, "id, note_id, page, word, context, translation, created_at", "vocab_entries", caller, w, lw);
    if (entry) {
        auto tr = entry->translation.value_or("");
        auto t = utf8::trim(tr);
        if (!t.empty()) co_return answer("", t, "", "vocab_book", entry->word);
    }
    auto dir = wordbook::backend_data_dir(state);
    // Building the index reads files, so it runs on the blocking pool. Capturing by reference
    // works because this coroutine, whose frame holds `dir`, waits for the result.
    auto index = co_await state.runtime.blocking([&cache, &dir] { return cache.snapshot(dir); });
    for (const auto& c : lemma_candidates(lw)) {
        auto it = index->find(index_key(language, c));
        if (it == index->end()) continue;
        // The phonetic is given only when the word itself matched: that of "run" would be wrong
        // for "running". The answer names the word as asked, not the headword found.
        co_return answer(it->second.book, it->second.definition, c == lw ? it->second.phonetic : std::string(),
                         "builtin_book", w);
    }
    co_return std::nullopt;
}

}  // namespace pagelark::services::vocab
