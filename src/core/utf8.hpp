#pragma once
// Small UTF-8 helpers shared by the configuration, query and body readers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::utf8 {

bool is_valid(std::string_view bytes) noexcept;

// Replaces every invalid sequence (maximal subpart) with U+FFFD.
std::string lossy(std::string_view bytes);

// Number of code points; invalid bytes count one each.
std::size_t char_count(std::string_view text) noexcept;

// Trims Unicode White_Space from both ends (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// With python_strip the separators U+001C..U+001F are trimmed too, as
// Python's str.strip does.
std::string_view trim(std::string_view text, bool python_strip = false) noexcept;

// ASCII-only helpers.
std::string_view trim_ascii(std::string_view text) noexcept;
// Trims spaces and tabs only (the optional white space of HTTP headers).
std::string_view trim_blanks(std::string_view text) noexcept;
std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
// Every byte visible ASCII (0x20..0x7E) or a tab: a header value usable as text.
bool is_visible_ascii(std::string_view text) noexcept;
// The text before the first `sep` (all of it when there is none); `rest`
// keeps what follows that separator. Walks "a, b" as `while (!rest.empty())`.
std::string_view cut_piece(std::string_view& rest, char sep) noexcept;
// Every piece between two `sep`, empty ones kept: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view text, char sep);
// A character of an HTTP token (header names, methods).
constexpr bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends the UTF-8 encoding of a code point.
void append(std::string& out, char32_t cp);

// The White_Space test of trim (python_strip adds U+001C..U+001F).
bool is_white_space(char32_t cp, bool python_strip = false) noexcept;
// Decodes the character at byte i: its length in bytes (an invalid byte
// counts as one character U+FFFD of length 1).
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) noexcept;
// The code points of a text, each invalid byte as one U+FFFD.
std::u32string code_points(std::string_view text);
// The first max_chars characters (code points) of a text.
std::string_view take_chars(std::string_view text, std::size_t max_chars) noexcept;
// The first max_chars characters counted by their lead bytes: a stray
// continuation byte stays with the character before it, so the cut never
// falls inside a sequence.
std::string_view take_lead_chars(std::string_view text, std::size_t max_chars) noexcept;
// The runs of characters between those that is_separator(code point) takes,
// empty runs dropped (as Python's str.split() does with white space).
template <class IsSeparator>
std::vector<std::string> split_where(std::string_view text, IsSeparator is_separator) {
    std::vector<std::string> out;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = next_char(text, i, cp);
        if (is_separator(cp)) {
            if (!piece.empty()) out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(text.substr(i, n));
        }
        i += n;
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace pagelark::utf8
