#pragma once
// Changes of one card by the extras (senses, example source, sense split) and
// the import of vocabulary entries as cards. Each card change runs in one
// transaction that holds the card's row lock, so concurrent changes apply in
// turn; the answer is the reloaded card.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "services/wordbook/extra_inputs.hpp"
#include "services/wordbook/word_rules.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

// The known names among the list, first occurrence kept, joined by ","; none
// when empty.
std::optional<std::string> join_ai_field_names(const std::vector<std::string>& names);

struct SenseCreateIn {
    std::string gloss;  // trimmed
    std::optional<std::int64_t> note_id;  // outside 64 bits: none
    std::optional<std::string> context;
    static SenseCreateIn read(PyFields& in);
};
Task<WordCard> add_word_sense(Process& state, CallerId caller, WordId word, SenseCreateIn in);
Task<WordCard> delete_word_sense(Process& state, CallerId caller, WordId word, SenseId sense);

struct ExampleSourceIn {
    OccurrenceId occurrence;  // clamped to 64 bits
    static ExampleSourceIn read(PyFields& in);
};
Task<WordCard> set_word_example_source(Process& state, CallerId caller, WordId word, ExampleSourceIn in);

struct SplitApplyIn {
    std::string core;  // trimmed
    std::vector<std::string> extras;
    std::optional<std::string> remark;
    static SplitApplyIn read(PyFields& in);
};
Task<WordCard> apply_word_split(Process& state, CallerId caller, WordId word, SplitApplyIn in);

struct FromVocabIn {
    std::optional<std::int64_t> entry_id;  // none or 0: not given
    bool all = false;
    static FromVocabIn read(PyFields& in);
};
// The cards take the query's language ("en" without one).
Task<WordsAdded> import_words_from_vocab(Process& state, CallerId caller, LanguageQuery query, FromVocabIn in);

}  // namespace pagelark::services::wordbook
