/*
 * Folds case, squeezes white space and splits a note into code points with offsets, line starts
 * and a flag per code point for stretches of Markdown that must not be matched. prepare_text fills
 * a PreparedText in one pass over the bytes and then hands it to Protector, which reads the code
 * points and sets the flags. The lookup methods of PreparedText binary-search the offset tables
 * built in that pass, so they need prepare_text to have run first. fold_char maps one code point
 * to one, which keeps the folded text aligned with the original; casefold_text may lengthen its
 * text and keeps no such alignment.
 */
#include "services/writing_dict/text_model.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/utf8.hpp"

namespace pagelark::services::writing_dict {
namespace {

// Code points that neither folding changes, whatever the Unicode data says.
constexpr std::array<std::pair<char32_t, char32_t>, 27> kExempt{{
    {0x1C89, 0x1C89},   {0xA7CB, 0xA7CC},   {0xA7CE, 0xA7CE},   {0xA7D2, 0xA7D2},   {0xA7D4, 0xA7D4},
    {0xA7DA, 0xA7DA},   {0xA7DC, 0xA7DD},   {0xA7E2, 0xA7E2},   {0xAB6C, 0xAB6D},   {0x10D50, 0x10D65},
    {0x16EA0, 0x16EB8}, {0x1DF40, 0x1DF40}, {0x1DF48, 0x1DF48}, {0x1DF4A, 0x1DF4A}, {0x1DF4D, 0x1DF4D},
    {0x1DF51, 0x1DF51}, {0x1DF68, 0x1DF68}, {0x1DF6A, 0x1DF6A}, {0x1DF6C, 0x1DF6C}, {0x1DF6E, 0x1DF6E},
    {0x1DF72, 0x1DF72}, {0x1DF74, 0x1DF74}, {0x1DF76, 0x1DF76}, {0x1DF78, 0x1DF78}, {0x1DF7A, 0x1DF7A},
    {0x1DF7C, 0x1DF7C}, {0x1DF7E, 0x1DF7E},
}};

// Both foldings ask here before they consult ICU, so a listed code point keeps its form whichever
// ICU data is installed.
bool exempt(char32_t cp) noexcept {
    // 0x1C89 is the smallest entry of the table, so the bulk of ordinary text skips the scan.
    if (cp < 0x1C89) return false;
    for (const auto& [lo, hi] : kExempt)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

// Members of the simple fold classes after lower-casing, sorted, with the
// class's smallest member.
constexpr std::array<std::pair<char32_t, char32_t>, 27> kFoldClass{{
    {0x0131, 0x0069}, {0x017F, 0x0073}, {0x0390, 0x0390}, {0x03B0, 0x03B0}, {0x03B9, 0x0345}, {0x03BC, 0x00B5},
    {0x03C3, 0x03C2}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA},
    {0x03F1, 0x03C1}, {0x03F5, 0x03B5}, {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441},
    {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1E9B, 0x1E61}, {0x1FBE, 0x0345},
    {0x1FD3, 0x0390}, {0x1FE3, 0x03B0}, {0xA64B, 0x1C88},
}};
// class_rep searches this table by halves, so an entry added out of order would make lookups miss;
// this stops the build instead.
static_assert(std::is_sorted(kFoldClass.begin(), kFoldClass.end()));

// Expects a code point that is already lower-cased. Capital sigma reaches it as U+03C3 and leaves
// as U+03C2, the same result as for the final sigma, so the three forms compare equal.
char32_t class_rep(char32_t cp) noexcept {
    // The table starts at 0x0131; anything below is its own representative, including U+00B5, to
    // which Greek mu (U+03BC) is mapped.
    if (cp < 0x0131) return cp;
    if (cp == 0xFB06) return 0xFB05;
    // The second half of the probe is 0, below any representative in the table, so the search
    // lands on the entry for cp itself when there is one.
    auto it = std::lower_bound(kFoldClass.begin(), kFoldClass.end(), std::pair<char32_t, char32_t>{cp, 0});
    return it != kFoldClass.end() && it->first == cp ? it->second : cp;
}

}  // namespace

// Lower-cases first and then picks the class representative, so two characters match exactly when
// their results are equal. The ASCII branch must agree with the inline folding in prepare_text,
// which bypasses this function.
char32_t fold_char(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
    if (exempt(cp)) return cp;
    char32_t r;
    // Handled by hand because the full folding of U+0130 is two code points, while this function
    // may return just one.
    if (cp == 0x130) r = 'i';
    else if (cp <= 0xFF) r = (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ? cp + 0x20 : cp;
    else r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    return class_rep(r);
}

// Can change the length: "ß" becomes "ss". It also differs from fold_char on U+0131, which stays
// as it is here but becomes "i" there, so results of the two must not be compared with each other.
std::string casefold_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8::next_char(text, i, cp);
        if (cp < 0x80) {
            out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp);
        } else if (exempt(cp)) {
            // The source bytes are copied as they stand.
            out.append(text.substr(i, len));
        } else {
            // ICU folds UTF-16, so the code point is written as one unit or a surrogate pair, and
            // the result is read back as whole code points. A full folding has at most three code
            // points, which fits the eight units of dst.
            UChar src[2];
            int32_t n = 0;
            U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(cp));
            UChar dst[8];
            UErrorCode status = U_ZERO_ERROR;
            int32_t m = u_strFoldCase(dst, 8, src, n, U_FOLD_CASE_DEFAULT, &status);
            if (U_FAILURE(status)) {
                // If ICU reports an error, the character is kept unfolded rather than dropped.
                utf8::append(out, cp);
            } else {
                for (int32_t k = 0; k < m;) {
                    UChar32 c;
                    U16_NEXT_UNSAFE(dst, k, c);
                    utf8::append(out, static_cast<char32_t>(c));
                }
            }
        }
        i += len;
    }
    return out;
}

bool is_space_char(char32_t cp) noexcept {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    if (cp < 0x85) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string collapse_whitespace(const char32_t* cps, std::size_t n) {
    std::string out;
    bool pending = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (is_space_char(cps[i])) {
            // A space is remembered, not written, until another visible character follows. That
            // drops trailing white space, and the test on out drops leading white space: "  a \t b
            // " gives "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        utf8::append(out, cps[i]);
    }
    return out;
}

std::size_t PreparedText::line_of(std::size_t i) const noexcept {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), static_cast<std::uint32_t>(i));
    return static_cast<std::size_t>(it - line_starts.begin()) - 1;
}

std::size_t PreparedText::index_of_folded(std::size_t b) const noexcept {
    // The final entry of folded_offs is the folded length, so an offset at the very end gives
    // size(), usable as an exclusive end. An offset inside a character would give the index of the
    // next one.
    auto it = std::lower_bound(folded_offs.begin(), folded_offs.end(), static_cast<std::uint32_t>(b));
    return static_cast<std::size_t>(it - folded_offs.begin());
}

// Covers the half-open range [s, e); an empty range gives false. The caller keeps e within size().
bool PreparedText::any_protected(std::size_t s, std::size_t e) const noexcept {
    for (std::size_t i = s; i < e; ++i)
        if (prot[i]) return true;
    return false;
}

namespace {

// The rules work on one line [b, e) of code points.
class Protector {
public:
    // Expects prot to be as long as cps already, since mark writes by index without checking.
    explicit Protector(PreparedText& t) : t_(t), c_(t.cps) {}

    // Walks the text line by line. Block rules are tried in order (open fence, new fence,
    // reference definition, quotation) and mark the whole line; other lines go through the inline
    // rules, whose marks may overlap because a flag is never cleared.
    void run() {
        front_matter();
        const std::size_t n = c_.size();
        bool fence = false;
        char32_t fence_ch = 0;
        std::size_t fence_len = 0;
        std::size_t b = 0;
        while (b <= n) {
            std::size_t e = b;
            while (e < n && c_[e] != '\n') ++e;
            std::size_t ind = b;
            while (ind < e && ind - b < 3 && c_[ind] == ' ') ++ind;
            if (fence) {
                mark(b, e);
                std::size_t r = run_of(ind, e, fence_ch);
                // A fence closes on a run of its own character at least as long as the opening one
                // with nothing but white space after it. Inside a fence of four backticks, a line
                // of three does not close it. A fence left open protects the rest of the text.
                if (r >= fence_len && blank(ind + r, e)) fence = false;
            } else if (ind < e && (c_[ind] == '`' || c_[ind] == '~') && run_of(ind, e, c_[ind]) >= 3) {
                mark(b, e);
                fence = true;
                fence_ch = c_[ind];
                fence_len = run_of(ind, e, fence_ch);
            } else if (ind < e && c_[ind] == '[' && reference(ind, e)) {
                mark(b, e);
            } else if (ind < e && c_[ind] == '>') {
                mark(b, e);
            } else if (b < e) {
                code_spans(b, e);
                autolinks(b, e);
                bare_urls(b, e);
                links(b, e);
                wiki_links(b, e);
                note_links(b, e);
                comments(b, e);
            }
            // Leaving here, before b moves on, ends the loop for a last line without a line feed
            // and for empty text alike.
            if (e >= n) break;
            b = e + 1;
        }
    }

private:
    void mark(std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) t_.prot[i] = 1;
    }
    std::size_t run_of(std::size_t i, std::size_t e, char32_t ch) const {
        std::size_t j = i;
        while (j < e && c_[j] == ch) ++j;
        return j - i;
    }
    // True for an empty range, which lets a bare closing fence count. A carriage return is white
    // space too, so lines ending in CR LF also close.
    bool blank(std::size_t i, std::size_t e) const {
        for (; i < e; ++i)
            if (!is_space_char(c_[i])) return false;
        return true;
    }
    bool at(std::size_t i, std::size_t e, std::u32string_view s) const {
        if (i + s.size() > e) return false;
        for (std::size_t k = 0; k < s.size(); ++k)
            if (c_[i + k] != s[k]) return false;
        return true;
    }

    void front_matter() {
        const std::size_t n = c_.size();
        // The block must start at the very first code point, with the line feed straight after the
        // three dashes.
        if (n < 4 || !at(0, n, U"---\n")) return;
        std::size_t b = 4;
        // Looks for the closing line among the 50 lines after the opening one. If none is found
        // nothing is marked, so a note that merely starts with a rule stays matchable.
        for (int looked = 0; looked < 50 && b <= n; ++looked) {
            std::size_t e = b;
            while (e < n && c_[e] != '\n') ++e;
            std::size_t t = e;
            while (t > b && is_space_char(c_[t - 1])) --t;
            if (t - b == 3 && (at(b, t, U"---") || at(b, t, U"..."))) {
                // Marks from the first dash to the end of the closing line, inner line feeds
                // included. For "---\na: 1\n---\nx" that is [0, 12).
                mark(0, e);
                return;
            }
            if (e >= n) return;
            b = e + 1;
        }
    }

    // The first closing bracket decides: "[a]: x" is a definition, "[a] [b]: x" is not.
    bool reference(std::size_t i, std::size_t e) const {
        for (std::size_t j = i + 1; j < e; ++j)
            if (c_[j] == ']') return j + 1 < e && c_[j + 1] == ':';
        return false;
    }

    void code_spans(std::size_t b, std::size_t e) {
        std::size_t i = b;
        while (i < e) {
            while (i < e && c_[i] != '`') ++i;
            if (i >= e) return;
            std::size_t a = run_of(i, e, '`');
            std::size_t open_end = i + a;
            if (open_end >= e) return;
            std::size_t j = open_end;
            while (j < e && c_[j] != '`') ++j;
            if (j >= e) return;
            // Runs of unequal length pair up over the shorter one. In "``a`" the lengths are 2 and
            // 1, so m is 1 and [1, 4) is marked, leaving the first backtick out. Extra closing
            // backticks remain to open the next span.
            std::size_t m = std::min(a, run_of(j, e, '`'));
            mark(open_end - m, j + m);
            i = j + m;
        }
    }

    // "http" or "https" (folded) then "://" at i; the index after it, or 0.
    std::size_t scheme(std::size_t i, std::size_t e) const {
        // Returning 0 for no match is unambiguous, since a real match ends at index 7 or later.
        if (i + 4 > e) return 0;
        static constexpr char32_t kHttp[] = {'h', 't', 't', 'p'};
        for (std::size_t k = 0; k < 4; ++k)
            if (fold_char(c_[i + k]) != kHttp[k]) return 0;
        std::size_t j = i + 4;
        if (j < e && fold_char(c_[j]) == 's') ++j;
        if (!at(j, e, U"://")) return 0;
        return j + 3;
    }
    // Stops at white space or an angle bracket, so punctuation directly after an address counts as
    // part of it.
    std::size_t address_run(std::size_t i, std::size_t e) const {
        std::size_t j = i;
        while (j < e && !is_space_char(c_[j]) && c_[j] != '<' && c_[j] != '>') ++j;
        return j;
    }

    void autolinks(std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (c_[i] != '<' || e - i < 8) continue;
            std::size_t s = scheme(i + 1, e);
            if (!s) continue;
            std::size_t r = address_run(s, e);
            // Needs a non-empty address and a closing bracket on the same line; an address without
            // that bracket is left to bare_urls.
            if (r == s || r >= e || c_[r] != '>') continue;
            mark(i, r + 1);
            i = r;
        }
    }

    void bare_urls(std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (e - i < 7) return;
            std::size_t s = scheme(i, e);
            if (!s) continue;
            std::size_t r = address_run(s, e);
            if (r == s) continue;
            mark(i, r);
            // The loop's own increment then resumes exactly at r, just past the address.
            i = r - 1;
        }
    }

    // The index just after a link or image starting at i, or 0.
    std::size_t link_end(std::size_t i, std::size_t e) const {
        std::size_t j = i;
        if (c_[j] == '!') ++j;
        if (j >= e || c_[j] != '[') return 0;
        ++j;
        while (j < e && c_[j] != ']') {
            // Brackets inside the link text rule out a link starting here, but links goes on to
            // try the inner bracket as a start of its own.
            if (c_[j] == '[') return 0;
            ++j;
        }
        if (j + 1 >= e || c_[j + 1] != '(') return 0;
        bool nested = false;
        // The target may hold parentheses one level deep: "[a](b(c)d)" ends at index 10. A second
        // level, or a missing closing parenthesis, gives 0.
        for (j += 2; j < e; ++j) {
            if (c_[j] == '(') {
                if (nested) return 0;
                nested = true;
            } else if (c_[j] == ')') {
                if (!nested) return j + 1;
                nested = false;
            }
        }
        return 0;
    }
    void links(std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (c_[i] != '!' && c_[i] != '[') continue;
            if (std::size_t end = link_end(i, e)) {
                mark(i, end);
                i = end - 1;
            }
        }
    }

    void wiki_links(std::size_t b, std::size_t e) {
        if (e - b < 2) return;
        for (std::size_t i = b; i + 1 < e; ++i) {
            if (c_[i] != '[' || c_[i + 1] != '[') continue;
            std::size_t j = i + 2;
            while (j < e && c_[j] != ']') ++j;
            // The first closing bracket must be followed at once by another, so "[[a]b]]" is not
            // marked.
            if (j + 1 < e && c_[j + 1] == ']') {
                mark(i, j + 2);
                i = j + 1;
            }
        }
    }

    void note_links(std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // Compared exactly, without the case folding that scheme applies to web addresses.
            if (!at(i, e, U"note://")) continue;
            std::size_t j = i + 7;
            while (j < e && !is_space_char(c_[j])) ++j;
            if (j == i + 7) continue;
            mark(i, j);
            i = j - 1;
        }
    }

    void comments(std::size_t b, std::size_t e) {
        if (e - b < 4) return;
        // Seven is the length of the shortest complete comment, "<!---->". Opening and closing
        // marks must be on the same line to pair up.
        for (std::size_t i = b; i < e && e - i >= 7; ++i) {
            if (!at(i, e, U"<!--")) continue;
            for (std::size_t j = i + 4; j + 3 <= e; ++j) {
                if (at(j, e, U"-->")) {
                    mark(i, j + 3);
                    i = j + 2;
                    break;
                }
            }
        }
    }

    PreparedText& t_;
    // Refers to the vector inside t_, which must not be resized while the rules run.
    const std::vector<char32_t>& c_;
};

}  // namespace

// Clearing keeps the capacity of the buffers for the next note. Offsets are stored in 32 bits, so
// the text and its folded form must stay below 4 GiB.
void prepare_text(std::string_view text, PreparedText& out) {
    out.text = text;
    out.cps.clear();
    out.offs.clear();
    out.line_starts.clear();
    out.folded.clear();
    out.folded_offs.clear();
    out.cps.reserve(text.size());
    out.offs.reserve(text.size() + 1);
    out.folded.reserve(text.size());
    out.folded_offs.reserve(text.size() + 1);
    out.line_starts.push_back(0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        out.offs.push_back(static_cast<std::uint32_t>(i));
        // Kept apart from offs because folding can change a character's byte length: U+023A takes
        // two bytes, its lower case U+2C65 three.
        out.folded_offs.push_back(static_cast<std::uint32_t>(out.folded.size()));
        unsigned char c = bytes[i];
        if (c < 0x80) {
            out.cps.push_back(c);
            out.folded += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 0x20 : c);
            // Taken after the push, so the stored index is that of the code point following the
            // line feed.
            if (c == '\n') out.line_starts.push_back(static_cast<std::uint32_t>(out.cps.size()));
            ++i;
            continue;
        }
        char32_t cp = 0;
        i += utf8::next_char(text, i, cp);
        out.cps.push_back(cp);
        utf8::append(out.folded, fold_char(cp));
    }
    // The closing entries let slice and index_of_folded work with an end equal to size().
    out.offs.push_back(static_cast<std::uint32_t>(text.size()));
    out.folded_offs.push_back(static_cast<std::uint32_t>(out.folded.size()));
    // Sizes and zeroes the flags; this has to come before Protector runs.
    out.prot.assign(out.cps.size(), 0);
    Protector(out).run();
}

}  // namespace pagelark::services::writing_dict
