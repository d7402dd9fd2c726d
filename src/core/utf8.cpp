/*
 * Decodes, checks, trims, splits and encodes UTF-8 text held as plain bytes. Decoding rests on
 * decode_at, which gives a sequence length, or 0 plus the span to replace; its direct callers each
 * decide what that 0 means, from stopping to stepping on. code_points and take_chars advance
 * through next_char, while take_lead_chars and the ASCII helpers look at bytes alone. The
 * functions that return string_view give slices of the caller's text, so that text must outlive
 * them.
 */
#include "core/utf8.hpp"

namespace pagelark::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 when invalid. `sub` gets
// the length of the maximal subpart to replace with one U+FFFD.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp, std::size_t* sub) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check, so callers must pass i < s.size(). On a result of 0, cp is left
    // unwritten.
    unsigned char c = b(i);
    *sub = 1;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    std::size_t need;
    // These bounds apply to the second byte only; later ones take the full 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        v = c & 0x0F;
        // After E0 a second byte below 0xA0 would be an overlong form; after ED one above 0x9F
        // would give a surrogate, U+D800..U+DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        v = c & 0x07;
        // F0 needs at least 0x90 to exclude overlong forms, and F4 at most 0x8F to stay within
        // U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Running out of bytes leaves sub at the part that matched: E2 82 at the end of the text
        // gives 0 with sub 2.
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Each continuation byte adds six bits: for E2 82 AC, v goes 0x2, 0x82, 0x20AC.
        v = (v << 6) | (t & 0x3F);
        *sub = k + 1;
    }
    if (cp) *cp = v;
    return need + 1;
}

bool is_space(char32_t c, bool python) noexcept {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (python && c >= 0x1C && c <= 0x1F) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid(std::string_view s) noexcept {
    std::size_t i = 0, sub;
    while (i < s.size()) {
        auto n = decode_at(s, i, nullptr, &sub);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, sub;
    while (i < s.size()) {
        auto n = decode_at(s, i, nullptr, &sub);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // A cut-off E2 82 is skipped whole and becomes one U+FFFD, whereas char_count steps by
            // single bytes and counts two.
            i += sub;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t i = 0, n = 0, sub;
    while (i < s.size()) {
        auto len = decode_at(s, i, nullptr, &sub);
        i += len ? len : 1;
        ++n;
    }
    return n;
}

std::string_view trim(std::string_view s, bool python) noexcept {
    // Front: decode forwards.
    std::size_t i = 0, sub;
    while (i < s.size()) {
        char32_t cp;
        auto n = decode_at(s, i, &cp, &sub);
        if (n == 0 || !is_space(cp, python)) break;
        i += n;
    }
    s.remove_prefix(i);
    // Back: step to the start of the last character and test it.
    while (!s.empty()) {
        // Steps back over at most three continuation bytes, as no valid sequence is longer than
        // four.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        char32_t cp;
        auto n = decode_at(s, start, &cp, &sub);
        // The decoded character must end exactly at the end of the text. For a space followed by a
        // stray 0x80, n is 1 but two bytes remain, so trimming stops there instead of removing the
        // stray byte.
        if (n == 0 || start + n != s.size() || !is_space(cp, python)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string_view trim_ascii(std::string_view s) noexcept {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte sequences are all 0x80 or above, so they pass through unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_visible_ascii(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view cut_piece(std::string_view& rest, char sep) noexcept {
    auto at = rest.find(sep);
    std::string_view piece = rest.substr(0, at);
    // A trailing separator also leaves rest empty, so a loop on !rest.empty() yields just "a" for
    // "a,", where split gives "a" and "".
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return piece;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(sep);
        // Pushed before the end test, so an empty text gives one empty piece.
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp, bool python_strip) noexcept { return is_space(cp, python_strip); }

std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) noexcept {
    std::size_t sub;
    auto n = decode_at(text, i, &cp, &sub);
    if (n == 0) {
        // Set here because decode_at writes no code point on failure; the length of 1 keeps
        // callers' loops moving.
        cp = 0xFFFD;
        return 1;
    }
    return n;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += next_char(text, i, cp);
        out.push_back(cp);
    }
    return out;
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t i = 0, count = 0;
    char32_t cp;
    while (i < text.size() && count < max_chars) {
        i += next_char(text, i, cp);
        ++count;
    }
    return text.substr(0, i);
}

std::string_view take_lead_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The limit is tested only at the next lead byte, so continuation bytes after the last
            // counted character are kept.
            if (count == max_chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace pagelark::utf8
