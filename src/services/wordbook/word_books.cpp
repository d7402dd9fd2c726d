/*
 * Turns the built-in book files into WordBook lists and answers the list, import and download
 * requests from them. load_word_books parses each file, WordBookCache hands out the result as a
 * shared read-only snapshot, and lock_word_books fetches that snapshot on the blocking pool for
 * the three request functions. In a WordBook, words and lower_words are parallel: index i in both
 * is the same entry, and code here relies on that to skip repeated type checks. A user's own words
 * are compared in lower-cased form, so both sides have to go through unicode_lower. Two float
 * spellings are in use, one for card text and one for the download.
 */
#include "services/wordbook/word_books.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/py_format.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::wordbook {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Objects ordered by member name, so writers meet them sorted.
bj::value sorted_copy(const bj::value& v) {
    // Arrays keep their order but are still walked, so an object nested inside one gets sorted as
    // well.
    if (const auto* arr = v.if_array()) {
        bj::array out;
        out.reserve(arr->size());
        for (const auto& item : *arr) out.push_back(sorted_copy(item));
        return out;
    }
    if (const auto* obj = v.if_object()) {
        // Holds views and pointers into v rather than copies, so v must stay untouched until the
        // loop below has finished.
        std::vector<std::pair<std::string_view, const bj::value*>> members;
        for (const auto& m : *obj) members.emplace_back(m.key(), &m.value());
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // A Boost.JSON object iterates in insertion order, so inserting the sorted members one by
        // one is what fixes the order in which writers later see them.
        bj::object out;
        for (const auto& [k, val] : members) out[k] = sorted_copy(*val);
        return out;
    }
    return v;
}

// Searches nested arrays too. parse_word_book_file uses the answer to decide whether an entry
// needs sorted_copy or can simply be moved.
bool has_object(const bj::value& v) {
    if (v.is_object()) return true;
    if (const auto* arr = v.if_array())
        for (const auto& item : *arr)
            if (has_object(item)) return true;
    return false;
}

// A member that is absent or is not a string gives an empty text, so callers cannot tell these
// cases from a stored empty string.
std::string text_member(const bj::object& o, std::string_view name) {
    auto it = o.find(name);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// The shortest form that reads back ("1e16", "1000.0").
std::string shortest_float_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // to_chars writes a signed exponent of at least two digits. The plus sign and leading zeros
    // are dropped here: "1e+16" becomes "1e16" and "1e-07" becomes "1e-7".
    if (auto e = s.find('e'); e != std::string::npos) {
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        // The min keeps the last digit when the exponent is all zeros, where find_first_not_of
        // returns npos and would otherwise erase everything.
        exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
        s = mant + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos) {
        // Marks a whole number as a float, so 1000 is written "1000.0". The digit test above keeps
        // "inf" and "nan" from getting the suffix.
        s += ".0";
    }
    return s;
}

// The items between the brackets, comma-separated.
template <class Items, class WriteItem>
void write_list(std::string& out, char open, char close, const Items& items, WriteItem write_item) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write_item(item);
    }
    out += close;
}

// A JSON value as compact text, members in their order, floats as
// float_text writes them.
void write_compact_json(const bj::value& v, std::string& out, std::string (*float_text)(double)) {
    // Recursion passes float_text down unchanged, so one document has one float spelling
    // throughout. The depth is bounded for parsed books by the max_depth set in
    // parse_word_book_file.
    switch (v.kind()) {
        case bj::kind::null: out += "null"; return;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case bj::kind::int64: out += std::to_string(v.get_int64()); return;
        case bj::kind::uint64: out += std::to_string(v.get_uint64()); return;
        case bj::kind::double_: out += float_text(v.get_double()); return;
        case bj::kind::string: write_json_string(v.get_string(), out); return;
        case bj::kind::array:
            write_list(out, '[', ']', v.get_array(),
                       [&](const bj::value& item) { write_compact_json(item, out, float_text); });
            return;
        case bj::kind::object:
            write_list(out, '{', '}', v.get_object(), [&](const bj::key_value_pair& m) {
                write_json_string(m.key(), out);
                out += ':';
                write_compact_json(m.value(), out, float_text);
            });
            return;
    }
}

// Turns a phonetic or definition entry into column text. JSON null becomes none, a string is taken
// raw without quotes, and other values become compact JSON, so the array ["n.", 1000.0] is stored
// as ["n.",1000.0].
std::optional<std::string> entry_text(const bj::value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return std::string(v.get_string());
    std::string out;
    write_compact_json(v, out, shortest_float_text);
    return out;
}

}  // namespace

std::optional<WordBookList> parse_word_book_file(std::string_view text, std::string_view language) {
    if (!utf8::is_valid(text)) return std::nullopt;
    bj::parse_options opts;
    // Boost.JSON's default limit is 32 levels. This higher limit also bounds the recursion of
    // has_object, sorted_copy and write_compact_json, which have no depth check of their own.
    opts.max_depth = 127;
    std::error_code ec;
    bj::value doc = bj::parse(text, ec, {}, opts);
    if (ec || !doc.is_array()) return std::nullopt;
    WordBookList books;
    for (auto& element : doc.get_array()) {
        auto* obj = element.if_object();
        // An element that is not an object is skipped without rejecting the rest of the file.
        if (!obj) continue;
        WordBook book;
        book.key = text_member(*obj, "key");
        book.name = text_member(*obj, "name");
        book.description = text_member(*obj, "description");
        book.language = text_member(*obj, "language");
        // The file's own language code fills in when the member is missing, empty or not a string.
        if (book.language.empty()) book.language = std::string(language);
        if (auto it = obj->find("words"); it != obj->end() && it->value().is_array()) {
            auto& words = it->value().get_array();
            book.words.reserve(words.size());
            book.lower_words.reserve(words.size());
            for (auto& w : words) {
                // Only entries that contain an object pay for a copy. The others are moved out of
                // doc, so w must not be read after this line; the code below looks at words.back()
                // instead.
                book.words.push_back(has_object(w) ? sorted_copy(w) : std::move(w));
                const auto* arr = book.words.back().if_array();
                // Both branches append exactly one element, which keeps lower_words aligned with
                // words. An entry without a leading string gets an empty optional.
                if (arr && !arr->empty() && (*arr)[0].is_string())
                    book.lower_words.emplace_back(unicode_lower((*arr)[0].get_string()));
                else
                    book.lower_words.emplace_back();
            }
        }
        books.push_back(std::move(book));
    }
    return books;
}

WordBookList load_word_books(const fs::path& data_dir) {
    WordBookList books;
    for (const auto& f : kWordBookFiles) {
        auto text = read_data_file(data_dir / f.file, kMaxWordBookFileBytes);
        // A file that cannot be read or parsed costs only its own books; the loop goes on with the
        // next one.
        if (!text) continue;
        auto parsed = parse_word_book_file(*text, f.code);
        if (!parsed) continue;
        for (auto& b : *parsed) books.push_back(std::move(b));
    }
    return books;
}

// The list is const and shared, so a caller that holds the pointer keeps its own view of the books
// for as long as it needs them.
std::shared_ptr<const WordBookList> WordBookCache::snapshot(const fs::path& data_dir) {
    return books_.get(data_dir, load_word_books);
}

// The caller receives shared ownership of a snapshot, not a lock to release. The closure refers to
// dir and cache by reference; dir lives in this coroutine's frame, which stays alive until the
// blocking call has been awaited.
Task<std::shared_ptr<const WordBookList>> lock_word_books(Process& state, WordBookCache& cache) {
    auto dir = backend_data_dir(state);
    co_return co_await state.runtime.blocking([&cache, &dir] { return cache.snapshot(dir); });
}

// With duplicate keys the first book wins. The result points into books, so the list must outlive
// it.
const WordBook* find_word_book(const WordBookList& books, std::string_view key) {
    for (const auto& b : books)
        if (b.key == key) return &b;
    return nullptr;
}

// Scans from the start of the book and stops at ten hits. The known set must hold lower-cased
// words, while the words returned keep the book's spelling.
std::vector<std::string> next_word_batch(const WordBook& book, const std::unordered_set<std::string>& known) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < book.words.size() && out.size() < 10; ++i) {
        const auto& lower = book.lower_words[i];
        if (!lower || known.contains(*lower)) continue;
        // Needs no type check: lower_words[i] is set only when entry i is an array whose first
        // item is a string.
        out.emplace_back(book.words[i].get_array()[0].get_string());
    }
    return out;
}

namespace {
// Takes an executor so that the list can read through the pool while the import reads inside its
// own transaction, after taking the row lock.
Task<std::unordered_set<std::string>> word_set_from(db::Executor& ex, CallerId caller) {
    auto words = co_await ex.fetch_all<std::string>("SELECT word FROM words WHERE user_id = ?", caller);
    std::unordered_set<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.insert(unicode_lower(w));
    co_return out;
}
}  // namespace

Task<std::unordered_set<std::string>> load_user_word_set(Process& state, CallerId caller) {
    co_return co_await word_set_from(state.pool, caller);
}

Task<std::vector<WordBookOut>> list_word_books(Process& state, WordBookCache& cache, CallerId caller) {
    // Each query covers all books at once. The returned task uses the closure's captures, so it
    // must be awaited while counts is still in scope, as both calls below do.
    auto counts = [&](const char* sql) -> Task<std::unordered_map<std::string, std::int64_t>> {
        auto rows = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(sql, caller);
        std::unordered_map<std::string, std::int64_t> out;
        for (auto& [key, n] : rows) out[std::move(key)] = n;
        co_return out;
    };
    auto mine = co_await counts(
        "SELECT book_key, COUNT(*) FROM words WHERE user_id = ? AND book_key IS NOT NULL GROUP BY book_key");
    auto learned = co_await counts(
        "SELECT book_key, COUNT(*) FROM words WHERE user_id = ? AND book_key IS NOT NULL AND last_review_at IS NOT "
        "NULL GROUP BY book_key");
    auto known = co_await load_user_word_set(state, caller);
    auto books = co_await lock_word_books(state, cache);
    auto count_of = [](const auto& map, const std::string& key) -> std::int64_t {
        auto it = map.find(key);
        // GROUP BY gives no row for a book the user has taken nothing from, so a missing key means
        // zero.
        return it == map.end() ? 0 : it->second;
    };
    std::vector<WordBookOut> out;
    out.reserve(books->size());
    // The total counts every entry of the book, including those without a usable word. The next
    // batch is filtered by all the user's words, not just those imported from this book.
    for (const auto& b : *books)
        out.push_back({b.key, b.name, b.description, b.language, static_cast<std::int64_t>(b.words.size()),
                       count_of(mine, b.key), count_of(learned, b.key), next_word_batch(b, known)});
    co_return out;
}

Task<BookImportOut> import_word_book(Process& state, WordBookCache& cache, CallerId caller, ImportBookIn in) {
    // The book pointer below points into this snapshot, so books has to stay held until the
    // function returns.
    auto books = co_await lock_word_books(state, cache);
    const WordBook* book = find_word_book(*books, in.book_key);
    if (!book) throw not_found("词书不存在");
    auto due = today_cst_string(state.clock);
    auto created_at = now_cst_secs(state.clock);

    // The user's row lock keeps concurrent imports from adding one word twice.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    // Must follow the lock and use the same transaction. Read any earlier, the set could miss
    // words that another import was just about to commit.
    auto known = co_await word_set_from(tx, caller);
    struct Pick {
        std::string word;
        std::optional<std::string> phonetic, definition;
    };
    std::vector<Pick> picks;
    // The count limits words picked, not entries examined: with count 2 and entries a, b, c, d
    // where a is known, b and c are picked. A negative from_index fails the first condition before
    // its wrapped cast is used as an index, and a start past the end picks nothing.
    for (std::size_t i = static_cast<std::size_t>(in.from_index);
         in.from_index >= 0 && i < book->words.size() && static_cast<std::int64_t>(picks.size()) < in.count; ++i) {
        const auto* arr = book->words[i].if_array();
        // An importable entry holds the word, phonetic and definition in its first three places;
        // others are passed over without using up the count.
        if (!arr || arr->size() < 3 || !(*arr)[0].is_string()) continue;
        // Inserting doubles as the lookup, so a word repeated within the book is also picked only
        // once. The optional is set here because the check above proved that the first item is a
        // string.
        if (!known.insert(*book->lower_words[i]).second) continue;
        picks.push_back({std::string((*arr)[0].get_string()), entry_text((*arr)[1]), entry_text((*arr)[2])});
    }
    for (const auto& p : picks) {
        // A new card starts at easiness 2.5 with zero interval, repetitions and lapses, and is due
        // today. The inserts share the transaction, so they become visible together at the commit.
        co_await tx.execute(
            "INSERT INTO words (user_id, word, phonetic, definition, language, source, book_key, due, easiness, "
            "`interval`, repetitions, lapses, example_generated, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, 2.5, 0, 0, 0, 0, ?, NOW())",
            caller, p.word, p.phonetic, p.definition, book->language, std::string("book"), in.book_key, due,
            created_at);
    }
    co_await tx.commit();
    co_return BookImportOut{static_cast<std::int64_t>(picks.size()), book->name};
}

// ---- the download file

void write_wordbook_json_string(std::string_view text, std::string& out) { write_json_string(text, out); }

// Takes its float spelling from format_float_py_repr, whereas entry_text uses shortest_float_text.
// Changing one must not be assumed to change the other.
void write_wordbook_json_value(const bj::value& v, std::string& out) {
    write_compact_json(v, out, format_float_py_repr);
}

namespace {
constexpr std::string_view kEcdictSource = "https://github.com/skywind3000/ECDICT";
constexpr std::string_view kOwnSource = "Pagelark 项目原创整理";
constexpr std::string_view kOwnLicense = "本词书由 Pagelark 项目原创整理，仅随应用分发";
constexpr std::uintmax_t kMaxLicenseBytes = 4u * 1024 * 1024;

std::string normalise_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "\r\n" pair becomes one newline and a lone "\r" becomes one too, so "a\r\nb\rc" turns
        // into "a\nb\nc".
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

Task<WordBookFile> build_word_book_file(Process& state, WordBookCache& cache, std::string key) {
    auto books = co_await lock_word_books(state, cache);
    auto dir = backend_data_dir(state);
    // Runs on the blocking pool because it may read the license file. It borrows books, dir and
    // key from the coroutine frame, which outlives the awaited call.
    auto build = [&]() -> std::optional<WordBookFile> {
        const WordBook* book = find_word_book(*books, key);
        if (!book) return std::nullopt;
        std::string source(kOwnSource), license(kOwnLicense);
        if (book->language == "en") {
            auto path = dir / "ECDICT-LICENSE.txt";
            // One error code carries the whole chain: each later step runs only while it is clear,
            // so the message names the first failure. An English book is refused if its license
            // text cannot be read.
            std::error_code ec;
            auto size = fs::file_size(path, ec);
            if (!ec && size > kMaxLicenseBytes) ec = std::make_error_code(std::errc::file_too_large);
            std::optional<std::string> text;
            if (!ec) text = read_data_file(path, kMaxLicenseBytes);
            if (!ec && !text) ec = std::make_error_code(std::errc::io_error);
            if (!ec && !utf8::is_valid(*text)) ec = std::make_error_code(std::errc::illegal_byte_sequence);
            if (ec) throw internal_error(fmt::format("cannot read a word book file: {}", ec.message()));
            source = std::string(kEcdictSource);
            license = normalise_line_ends(std::move(*text));
        }
        // The object is assembled by hand, which fixes the member order; every variable text still
        // goes through the JSON string writer for quoting.
        std::string out = R"({"format":"pagelark-wordbook","version":1,"key":)";
        write_wordbook_json_string(book->key, out);
        out += ",\"name\":";
        write_wordbook_json_string(book->name, out);
        out += ",\"words\":[";
        bool first = true;
        for (const auto& w : book->words) {
            if (!first) out += ',';
            first = false;
            write_wordbook_json_value(w, out);
        }
        out += "],\"language\":";
        write_wordbook_json_string(book->language, out);
        out += ",\"source\":";
        write_wordbook_json_string(source, out);
        out += ",\"license\":";
        write_wordbook_json_string(license, out);
        out += '}';
        return WordBookFile{key, std::move(out)};
    };
    auto file = co_await state.runtime.blocking(build);
    // An unknown key travels out of the pool as an empty optional and becomes the 404 here.
    if (!file) throw not_found("词书不存在");
    co_return std::move(*file);
}

std::string header_safe_file_name(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char ch : key) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
        // below 0x20 and be replaced. As written, UTF-8 text passes unchanged, while control
        // characters, quotes and backslashes each become one underscore.
        auto c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : ch;
    }
    return out;
}

}  // namespace pagelark::services::wordbook
