#pragma once
// The text model of the writing dictionary: the two case foldings, the
// white-space set, and a note's content split into code points with byte
// offsets, lines and the Markdown regions that are never matched (code,
// links, addresses, comments, quotations, front matter).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::services::writing_dict {

// Simple case folding of one code point (one code point to one).
char32_t fold_char(char32_t cp) noexcept;
// Full case folding of a whole text (used to compare whole wordings).
std::string casefold_text(std::string_view text);
// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space_char(char32_t cp) noexcept;
// Runs of white space become one space; white space at both ends goes.
std::string collapse_whitespace(const char32_t* cps, std::size_t n);

struct PreparedText {
    std::string_view text;             // the content (not owned)
    std::vector<char32_t> cps;         // unfolded
    std::vector<std::uint32_t> offs;   // byte offset of each code point, then the length
    std::vector<std::uint8_t> prot;    // 1 inside a protected region
    std::vector<std::uint32_t> line_starts;  // code-point index where each line starts
    std::string folded;                // UTF-8 of fold_char of every code point
    std::vector<std::uint32_t> folded_offs;  // byte offset in `folded` of each code point, then the length

    std::size_t size() const noexcept { return cps.size(); }
    // The number of line feeds before code point i.
    std::size_t line_of(std::size_t i) const noexcept;
    // The code-point index of the folded byte offset b (a character start).
    std::size_t index_of_folded(std::size_t b) const noexcept;
    std::string_view slice(std::size_t s, std::size_t e) const noexcept { return text.substr(offs[s], offs[e] - offs[s]); }
    bool any_protected(std::size_t s, std::size_t e) const noexcept;
};

// Fills `out` (its buffers are reused) from `text`, which must outlive it.
void prepare_text(std::string_view text, PreparedText& out);

}  // namespace pagelark::services::writing_dict
