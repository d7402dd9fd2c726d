#pragma once
// Matching a writing-dictionary term and its alternatives in note text:
// compiled patterns, the left-to-right search, the rewriting used by apply
// and the per-term bookkeeping of the check.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/writing_dict/term_record.hpp"
#include "services/writing_dict/text_model.hpp"

namespace pagelark::services::writing_dict {

struct FoldedPattern {
    std::vector<char32_t> cps;  // fold_char of each source code point
    std::string bytes;          // the same as UTF-8, searched in PreparedText::folded
    bool ascii = true;          // the source is all ASCII: whole words only
};
FoldedPattern fold_pattern(std::string_view text);

struct CompiledTerm {
    std::string term;
    std::string folded_term;  // casefold_text of the term
    FoldedPattern term_pattern;
    std::vector<FoldedPattern> alternatives;  // longest first
};
CompiledTerm compile_term(std::string_view term, const std::vector<std::string>& alternatives);

using Span = std::pair<std::uint32_t, std::uint32_t>;  // code-point indices, end exclusive
// Left to right, never overlapping; at one position the first pattern of the
// list that matches wins. `out` is cleared first.
void find_pattern_matches(const PreparedText& text, const std::vector<const FoldedPattern*>& patterns,
                          std::vector<Span>& out);

// None when the matched text already is the term byte for byte.
std::optional<std::string_view> replacement_for_match(const CompiledTerm& term, std::string_view matched) noexcept;

// The alternatives become the term, then other-case forms of the term its
// exact wording; protected regions stay. Gives the text and the count.
std::pair<std::string, std::int64_t> apply_term_to_text(std::string_view text, const CompiledTerm& term);

// Succeeds unless the note is an e-book and the new text is not empty
// (409); properties that are not a JSON object are a 500.
void check_ebook_write(const std::optional<std::string>& properties, std::string_view new_text);

// ---- the check

inline constexpr std::size_t kMaxScannedChars = 2'000'000;
inline constexpr std::size_t kMaxHitsPerNote = 1000;
inline constexpr std::size_t kMaxHitsPerAnswer = 100'000;

struct CheckNoteRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> content;
};

struct TermCheckState {
    WritingTermRow row;
    CompiledTerm compiled;
    std::set<std::int64_t> ignored;
    std::string notes_json;  // the note entries written so far, comma separated
    std::int64_t total = 0, ignored_total = 0, protected_count = 0;
    bool truncated = false;
};
TermCheckState begin_term_check(WritingTermRow row);

// State shared by the notes of one check request.
struct CheckRun {
    bool include_ignored = false;
    std::int64_t scanned = 0;
    std::string skipped_json;      // {"noteId","title"} entries, comma separated
    std::size_t hits_listed = 0;   // bounded by kMaxHitsPerAnswer
    // Scratch buffers reused from note to note.
    PreparedText text;
    std::vector<Span> spans, alt_spans;
};
void check_note_against_terms(const CheckNoteRow& note, std::vector<TermCheckState>& terms, CheckRun& run);
// Appends the term entry of the answer.
void finish_term_check(const TermCheckState& state, std::string& out);

}  // namespace pagelark::services::writing_dict
