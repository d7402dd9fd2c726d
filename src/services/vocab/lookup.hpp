#pragma once
// The look-up of a word: the user's cards, the vocabulary book, then the
// built-in word books through an in-memory index (rebuilt when the data
// directory's stamp changes); none of them knowing it is the caller's cue to
// ask the Python back end.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/wordbook/data_dir.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::vocab {

struct WordBookIndexEntry {
    std::string definition, phonetic, book;
};
// Key: language code, "\x1f", lower-cased headword.
using WordBookIndex = std::unordered_map<std::string, WordBookIndexEntry>;

std::string index_key(std::string_view language, std::string_view lower_word);
// Blocking; never fails (a file that does not fit adds nothing).
WordBookIndex lookup_in_word_books(const std::filesystem::path& data_dir);
std::optional<WordBookIndex> index_word_book_file(std::string_view text, std::string_view language,
                                                  WordBookIndex index);

// Forms tried against the index, the word itself first.
std::vector<std::string> lemma_candidates(std::string_view lower_word);

// One per route set; readers probe an immutable snapshot.
class WordBookIndexCache {
public:
    // Blocking: run on the blocking pool.
    std::shared_ptr<const WordBookIndex> snapshot(const std::filesystem::path& data_dir);

private:
    wordbook::StampedSnapshot<WordBookIndex> index_;
};

// A meaning found locally: in the word book, the vocabulary or a built-in book.
struct LookupOut {
    std::string book;
    std::string definition;
    std::string phonetic;
    std::string source;
    std::string word;
};
PAGELARK_RECORD(LookupOut, book, definition, phonetic, source, word)

struct LookupIn {
    std::string word;
    std::optional<std::string> context, language;
    // The body, or 422 "请求体必须是 JSON 对象" for one that does not fit.
    static LookupIn from_body(std::string_view body);
};

// None when no local source knows the word. Throws 422 for a word, context
// or language out of bounds.
Task<std::optional<LookupOut>> run_vocab_lookup(Process& state, WordBookIndexCache& cache, CallerId caller,
                                                LookupIn in);

}  // namespace pagelark::services::vocab
