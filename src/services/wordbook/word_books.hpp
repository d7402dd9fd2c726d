#pragma once
// The built-in word books: their files in the data directory, the cache that
// holds them parsed (reloaded when the directory stamp changes), the book
// list, the import of book words as cards and the book file download.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/wordbook/data_dir.hpp"
#include "services/wordbook/extra_inputs.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

struct WordBook {
    std::string key, name, description, language;
    std::vector<boost::json::value> words;
    // The lower-cased word of each entry that is an array starting with a
    // text; none for the other entries.
    std::vector<std::optional<std::string>> lower_words;
};
using WordBookList = std::vector<WordBook>;

// The books of the three files, in the order en, ko, ja; what cannot be read
// is left out. Blocking.
WordBookList load_word_books(const std::filesystem::path& data_dir);
// One file's text; none when it is not a JSON array of at most 127 levels.
std::optional<WordBookList> parse_word_book_file(std::string_view text, std::string_view language);

// One per route set, living as long as it.
class WordBookCache {
public:
    // Blocking: run on the blocking pool.
    std::shared_ptr<const WordBookList> snapshot(const std::filesystem::path& data_dir);

private:
    StampedSnapshot<WordBookList> books_;
};

Task<std::shared_ptr<const WordBookList>> lock_word_books(Process& state, WordBookCache& cache);
const WordBook* find_word_book(const WordBookList& books, std::string_view key);

// Up to 10 words of the book that the user does not have (set lower-cased).
std::vector<std::string> next_word_batch(const WordBook& book, const std::unordered_set<std::string>& known);

Task<std::unordered_set<std::string>> load_user_word_set(Process& state, CallerId caller);

// A book as listed (answers in declared member order).
struct WordBookOut {
    std::string key, name, description, language;
    std::int64_t total = 0, mine = 0, learned = 0;
    std::vector<std::string> next_batch;
};
PAGELARK_RECORD(WordBookOut, key, name, description, language, total, mine, learned, next_batch)
Task<std::vector<WordBookOut>> list_word_books(Process& state, WordBookCache& cache, CallerId caller);

struct ImportBookIn {
    std::string book_key;
    std::int64_t count = 20;
    std::int64_t from_index = 0;
    static ImportBookIn read(PyFields& in);
};
struct BookImportOut {
    std::int64_t added = 0;
    std::string book;  // its name
};
PAGELARK_RECORD(BookImportOut, added, book)
Task<BookImportOut> import_word_book(Process& state, WordBookCache& cache, CallerId caller, ImportBookIn in);

// ---- the download file

void write_wordbook_json_string(std::string_view text, std::string& out);
void write_wordbook_json_value(const boost::json::value& value, std::string& out);

struct WordBookFile {
    std::string key;
    std::string body;
};
Task<WordBookFile> build_word_book_file(Process& state, WordBookCache& cache, std::string key);
// The key as it may stand in a quoted header parameter.
std::string header_safe_file_name(std::string_view key);

}  // namespace pagelark::services::wordbook
