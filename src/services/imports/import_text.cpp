/*
 * Turns uploaded bytes into UTF-8 and runs the text operations of the import readers on it, from
 * trimming and title cleaning to time stamps and word counts. Bytes are decoded first; the
 * character walks then rely on next_cp, which moves an index the caller owns. Trimming and cutting
 * return views into their argument, so that buffer must outlive the result, while rewriting builds
 * a new string. parse_import_time tries a compact, an ISO-like and two loose forms in that order,
 * and a match in any of them still has to pass the range checks of make_import_time. Nothing is
 * kept between calls.
 */
#include "services/imports/import_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "core/utf8.hpp"

namespace pagelark::services::imports {

bool is_import_space(char32_t c) noexcept { return utf8::is_white_space(c, true); }

// Needs i < s.size(). The high bits of the first byte give the length and each further byte adds
// six bits: E4 B8 AD has E4 >> 4 == 14, so three bytes, and 0x4, 0x38 and 0x2D combine to U+4E2D.
// Nothing is validated: a byte that is no lead counts as one character with its own value.
char32_t next_cp(std::string_view s, std::size_t& i) noexcept {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : len == 4 ? (c & 0x07) : c;
    std::size_t j = i + 1;
    // The test on s.size() handles a sequence cut off at the end: i moves by at least one and
    // never past the end, which the loops built on this need.
    for (int k = 1; k < len && j < s.size(); ++k, ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    i = j;
    return cp;
}

namespace {

// Start of the character that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) noexcept {
    // Needs end > 0, since end - 1 would wrap at zero. Continuation bytes have the form 10xxxxxx
    // and are stepped over.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

// Goes back by whole characters, as some white space takes several bytes: for "a" followed by
// U+3000 (E3 80 80), end goes from 4 to 1.
std::string_view trim_import_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t st = prev_start(s, end), j = st;
        if (!is_import_space(next_cp(s, j))) break;
        end = st;
    }
    return s.substr(0, end);
}

// The result points into s even when it is empty, so a caller can subtract s.data() from its
// data() to learn how much was cut in front.
std::string_view trim_import(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_import_space(next_cp(s, j))) break;
        i = j;
    }
    return trim_import_end(s.substr(i));
}

std::size_t count_chars(std::string_view s) noexcept { return utf8::char_count(s); }

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        next_cp(s, i);
        ++count;
    }
    return s.substr(0, std::min(i, s.size()));
}

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Strict decoding by an ICU converter name; none on a malformed sequence.
std::optional<std::string> icu_decode(const char* name, std::string_view bytes, bool strict) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
    if (U_FAILURE(err)) return std::nullopt;
    // Without strict, ICU's default callback puts a substitute in place of a malformed sequence
    // and decoding goes on.
    if (strict) {
        ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) return std::nullopt;
    }
    std::string out;
    // Half as much again suits double-byte text: 100 bytes of GBK hold 50 characters, or 150 bytes
    // when each takes three in UTF-8.
    out.reserve(bytes.size() + bytes.size() / 2);
    std::vector<UChar> buf(64 * 1024);
    const char* src = bytes.data();
    const char* src_end = bytes.data() + bytes.size();
    for (;;) {
        UChar* target = buf.data();
        err = U_ZERO_ERROR;
        // All input is passed with flush set, so a sequence cut off at the end is an error under
        // the stop callback. ICU moves src forward, and a full buffer, though reported as an
        // error, only means another round from there.
        ucnv_toUnicode(conv.get(), &target, buf.data() + buf.size(), &src, src_end, nullptr, true, &err);
        if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
        // Surrogate pairs may be split across buffers: keep a dangling lead for the next round.
        std::size_t n = static_cast<std::size_t>(target - buf.data());
        std::size_t i = 0;
        while (i < n) {
            char32_t cp = buf[i];
            if (U16_IS_LEAD(cp) && i + 1 < n && U16_IS_TRAIL(buf[i + 1])) {
                cp = U16_GET_SUPPLEMENTARY(cp, buf[i + 1]);
                i += 2;
            } else if (U16_IS_SURROGATE(cp)) {
                if (strict) return std::nullopt;
                cp = 0xFFFD;
                ++i;
            } else {
                ++i;
            }
            utf8::append(out, cp);
        }
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
    }
    return out;
}

}  // namespace

std::string decode_import_text(std::string_view bytes) {
    // The BOM is itself valid UTF-8, so it is looked for before the general test below, or it
    // would stay in the text as U+FEFF.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        auto rest = bytes.substr(3);
        if (utf8::is_valid(rest)) return std::string(rest);
    }
    if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
        // FF FE means little-endian. A failed strict read, for instance of an odd number of bytes,
        // falls through to the next attempts.
        const char* name = bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE";
        if (auto text = icu_decode(name, bytes.substr(2), true)) return *text;
    }
    if (utf8::is_valid(bytes)) return std::string(bytes);  // GB18030 agrees on ASCII; UTF-8 first saves a pass
    if (auto text = icu_decode("gb18030", bytes, true)) return *text;
    return utf8::lossy(bytes);
}

std::string decode_text_lossy(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return utf8::lossy(bytes);
}

std::string decode_cp437(std::string_view bytes) {
    auto text = icu_decode("ibm-437", bytes, false);
    return text ? *text : utf8::lossy(bytes);
}

std::optional<std::string> decode_gbk_strict(std::string_view bytes) { return icu_decode("GBK", bytes, true); }

std::string lower_unicode(std::string_view text) {
    std::string out;
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return utf8::to_lower_ascii(text);
    std::vector<UChar> u16;
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    // This call has no buffer and only measures. ICU reports that as an overflow, so err is
    // cleared before the call that fills u16.
    u_strFromUTF8Lenient(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), &err);
    err = U_ZERO_ERROR;
    u16.resize(static_cast<std::size_t>(len) + 1);
    u_strFromUTF8Lenient(u16.data(), len + 1, &len, text.data(), static_cast<int32_t>(text.size()), &err);
    std::vector<UChar> lower(static_cast<std::size_t>(len) * 3 + 4);
    err = U_ZERO_ERROR;
    int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u16.data(), len, "", &err);
    if (U_FAILURE(err)) return utf8::to_lower_ascii(text);
    // One UTF-16 unit takes at most three bytes in UTF-8, so the room suffices. For "É", n is 1,
    // the buffer has 7 bytes, and out is cut back to the 2 written.
    out.resize(static_cast<std::size_t>(n) * 3 + 4);
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), n, &err);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

// Each decimal digit of any script becomes one ASCII byte, and the rest is copied as it is:
// full-width １２ shrinks from six bytes to "12".
std::string normalize_unicode_digits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = next_cp(text, i);
        if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
            out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string remove_suffix_ci(std::string_view text, std::initializer_list<std::string_view> exts) {
    // A final line feed is set aside while the suffix is tested and put back at the end:
    // "Note.MD\n" with .md gives "Note\n".
    bool lf = !text.empty() && text.back() == '\n';
    std::string_view body = lf ? text.substr(0, text.size() - 1) : text;
    // The first match ends the search, so the order of exts counts: with .gz before .tar.gz,
    // "a.tar.gz" becomes "a.tar".
    for (auto ext : exts) {
        if (body.size() >= ext.size() && utf8::iequals_ascii(body.substr(body.size() - ext.size()), ext)) {
            body = body.substr(0, body.size() - ext.size());
            break;
        }
    }
    std::string out(body);
    if (lf) out.push_back('\n');
    return out;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Gives the length left without the last 32 bytes, all lower-case hex, and the white space before
// them. "Plan " and an id make 37 bytes: the cut leaves 5, trimming 4. Text that is only an id
// gives 0, which is a hit and differs from none.
std::optional<std::size_t> notion_id_start(std::string_view body) {
    if (body.size() < 32) return std::nullopt;
    for (std::size_t k = body.size() - 32; k < body.size(); ++k)
        if (!is_lower_hex(body[k])) return std::nullopt;
    return trim_import_end(body.substr(0, body.size() - 32)).size();
}

}  // namespace

std::string remove_notion_id(std::string_view text) {
    bool lf = !text.empty() && text.back() == '\n';
    std::string_view body = lf ? text.substr(0, text.size() - 1) : text;
    if (auto start = notion_id_start(body)) body = body.substr(0, *start);
    std::string out(body);
    if (lf) out.push_back('\n');
    return out;
}

bool has_notion_id(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return notion_id_start(text).has_value();
}

// Breaks up each "-->" so that the text cannot close an HTML comment: "a-->b" becomes "a--\>b".
// The result is also trimmed.
std::string escape_comment_text(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find("-->", pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append("--\\>");
        pos = hit + 3;
    }
    out.append(text.substr(pos));
    return std::string(trim_import(out));
}

// A run at either end is reduced to one space too, not removed, so a caller that wants none has to
// trim.
std::string collapse_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    bool in_run = false;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_cp(s, i);
        if (is_import_space(c)) {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out.append(s.substr(at, i - at));
            in_run = false;
        }
    }
    return out;
}

std::string squeeze_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Searching on from a character that is no newline, the first hit is
    // where a run of three or more starts.
    std::size_t pos = 0;
    for (auto run = text.find("\n\n\n"); run != std::string_view::npos; run = text.find("\n\n\n", pos)) {
        // Keeps two line feeds of the run and jumps over the rest: in "a\n\n\n\nb", run is 1,
        // "a\n\n" is copied and pos becomes 5.
        out.append(text.substr(pos, run + 2 - pos));
        pos = text.find_first_not_of('\n', run + 2);
        // The run reached the end of the text, and substr at npos would throw.
        if (pos == std::string_view::npos) return out;
    }
    out.append(text.substr(pos));
    return out;
}

// ---- time stamps ----

namespace {

bool valid_day(int y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays.
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    unsigned max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= max;
}

std::optional<ImportTime> make_import_time(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                           std::optional<ImportTime::Offset> off) {
    // The parsers only read digits and leave ranges to this test. Hour 24 and second 60 are
    // refused.
    if (y < 1 || y > 9999 || !valid_day(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (off && (off->hours > 23 || off->minutes > 59)) return std::nullopt;
    return ImportTime{y, mo, d, h, mi, s, off};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads ASCII digits at a moving position. peek needs at_end() to be false first; fixed leaves i
// where it was when it fails.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool at_end() const { return i >= s.size(); }
    char peek() const { return s[i]; }
    std::optional<unsigned> fixed(std::size_t n) {
        if (i + n > s.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!is_digit(s[i + k])) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
        }
        i += n;
        return v;
    }
    std::optional<unsigned> one_or_two() {
        if (i < s.size() && is_digit(s[i])) {
            if (i + 1 < s.size() && is_digit(s[i + 1])) return fixed(2);
            return fixed(1);
        }
        return std::nullopt;
    }
    // True also when there is no fraction; only a mark without a digit behind it fails. The digits
    // are dropped, not rounded into the second.
    bool skip_fraction() {
        if (!at_end() && (peek() == '.' || peek() == ',')) {
            ++i;
            if (at_end() || !is_digit(peek())) return false;
            while (!at_end() && is_digit(peek())) ++i;
        }
        return true;
    }
};

// Takes "2024-01-05" or "20240105", with or without a time and a zone. The caller passes ASCII
// only. The year has four digits, or six after a sign.
std::optional<ImportTime> parse_iso(std::string_view text) {
    Cursor c{text};
    int year = 0;
    if (!c.at_end() && (c.peek() == '+' || c.peek() == '-')) {
        bool neg = c.peek() == '-';
        ++c.i;
        auto y = c.fixed(6);
        if (!y) return std::nullopt;
        year = neg ? -static_cast<int>(*y) : static_cast<int>(*y);
    } else {
        auto y = c.fixed(4);
        if (!y) return std::nullopt;
        year = static_cast<int>(*y);
    }
    if (c.at_end()) return std::nullopt;
    std::optional<unsigned> month, day;
    if (c.peek() == '-') {
        ++c.i;
        month = c.fixed(2);
        if (!month || c.at_end() || c.peek() != '-') return std::nullopt;
        ++c.i;
        day = c.fixed(2);
    } else if (is_digit(c.peek())) {
        month = c.fixed(2);
        if (month) day = c.fixed(2);
    }
    if (!month || !day) return std::nullopt;
    unsigned hour = 0, minute = 0, second = 0;
    if (!c.at_end()) {
        next_cp(c.s, c.i);  // the separator, any character
        auto h = c.fixed(2);
        if (!h) return std::nullopt;
        hour = *h;
        // Returns true without moving when there is nothing to read, at the end or before a
        // fraction or zone; false means a broken number.
        auto component = [&](unsigned& out) -> bool {
            if (c.at_end()) return true;
            if (c.peek() == ':') {
                ++c.i;
            } else if (!is_digit(c.peek())) {
                return true;  // the zone follows
            }
            auto v = c.fixed(2);
            if (!v) return false;
            out = *v;
            return true;
        };
        std::size_t before = c.i;
        if (!component(minute)) return std::nullopt;
        if (c.i != before && !component(second)) return std::nullopt;
        if (!c.skip_fraction()) return std::nullopt;
    }
    std::optional<ImportTime::Offset> offset;
    if (!c.at_end()) {
        char z = c.peek();
        if (z == 'Z') {
            ++c.i;
            // An offset of zero is not the same as none: format_import_time prints it as +00:00
            // and writes no suffix when it is unset.
            offset = ImportTime::Offset{false, 0, 0};
        } else if (z == '+' || z == '-') {
            ++c.i;
            auto oh = c.fixed(2);
            if (!oh) return std::nullopt;
            unsigned om = 0;
            if (!c.at_end()) {
                if (c.peek() == ':') {
                    ++c.i;
                    auto m = c.fixed(2);
                    if (!m) return std::nullopt;
                    om = *m;
                    if (!c.at_end() && c.peek() == ':') {
                        ++c.i;
                        // Seconds in an offset must be well formed but are not kept: +05:30:15
                        // becomes +05:30.
                        if (!c.fixed(2) || !c.skip_fraction()) return std::nullopt;
                    }
                } else if (is_digit(c.peek())) {
                    auto m = c.fixed(2);
                    if (!m) return std::nullopt;
                    om = *m;
                    if (!c.at_end() && is_digit(c.peek())) {
                        if (!c.fixed(2) || !c.skip_fraction()) return std::nullopt;
                    }
                }
            }
            offset = ImportTime::Offset{z == '-', *oh, om};
        } else {
            return std::nullopt;
        }
    }
    if (!c.at_end()) return std::nullopt;
    return make_import_time(year, *month, *day, hour, minute, second, offset);
}

// Accepts fields of one digit, which parse_iso refuses: "2024-1-5 9:07" becomes
// 2024-01-05T09:07:00. With seconds false, a second ":" is left over and the last at_end test
// refuses the text.
std::optional<ImportTime> parse_loose(std::string_view s, char sep, bool seconds) {
    Cursor c{s};
    std::size_t n = 0;
    while (c.i + n < s.size() && n < 4 && is_digit(s[c.i + n])) ++n;
    if (n == 0) return std::nullopt;
    auto year = c.fixed(n);
    if (c.at_end() || c.peek() != sep) return std::nullopt;
    ++c.i;
    auto month = c.one_or_two();
    if (!month || c.at_end() || c.peek() != sep) return std::nullopt;
    ++c.i;
    auto day = c.one_or_two();
    if (!day || c.at_end() || c.peek() != ' ') return std::nullopt;
    ++c.i;
    auto hour = c.one_or_two();
    if (!hour || c.at_end() || c.peek() != ':') return std::nullopt;
    ++c.i;
    auto minute = c.one_or_two();
    if (!minute) return std::nullopt;
    unsigned second = 0;
    if (seconds && !c.at_end() && c.peek() == ':') {
        ++c.i;
        auto sec = c.one_or_two();
        if (!sec) return std::nullopt;
        second = *sec;
    }
    if (!c.at_end()) return std::nullopt;
    return make_import_time(static_cast<int>(*year), *month, *day, *hour, *minute, second, std::nullopt);
}

bool is_unicode_digit(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER);
}

}  // namespace

std::optional<ImportTime> parse_import_time(std::string_view raw) {
    std::string_view text = trim_import(raw);
    if (text.empty()) return std::nullopt;
    // Compact form: 8 digits, "T", 6 digits, "Z" (digits of any script).
    {
        std::size_t i = 0, k = 0;
        bool compact = true;
        while (i < text.size() && compact) {
            char32_t cp = next_cp(text, i);
            // Characters 0 to 7 and 9 to 14 are digits, 8 is T and 15 is Z; a 17th fails. This
            // form goes before parse_iso, which would read the same ASCII text with a zero offset,
            // whereas here the offset stays unset.
            if (k == 8) compact = cp == 'T';
            else if (k == 15) compact = cp == 'Z';
            else compact = k < 15 && is_unicode_digit(cp);
            ++k;
        }
        if (compact && k == 16) {
            // Each digit is now one byte, so the character positions above serve as byte positions
            // in d. A match is final: an impossible date gives none and no other form is tried.
            std::string d = normalize_unicode_digits(text);
            auto num = [&](std::size_t at, std::size_t len) {
                unsigned v = 0;
                for (std::size_t j = at; j < at + len; ++j) v = v * 10 + static_cast<unsigned>(d[j] - '0');
                return v;
            };
            return make_import_time(static_cast<int>(num(0, 4)), num(4, 2), num(6, 2), num(9, 2), num(11, 2),
                                    num(13, 2), std::nullopt);
        }
    }
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii)
        if (auto t = parse_iso(text)) return t;
    if (auto t = parse_loose(text, '-', true)) return t;
    return parse_loose(text, '/', false);
}

std::string format_import_time(const ImportTime& t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.offset) {
        n = std::snprintf(buf, sizeof buf, "%c%02u:%02u", t.offset->negative ? '-' : '+', t.offset->hours,
                          t.offset->minutes);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Counts each character of the Han, kana and Hangul ranges below as a word, and each run that
// starts with an ASCII letter or digit as one: "AI笔记 2024-05" gives 1 + 2 + 1 = 4. Apostrophe,
// underscore and hyphen extend a run but cannot start one.
std::int64_t count_words(std::string_view text) {
    std::int64_t count = 0;
    std::size_t i = 0;
    auto word_start = [](char32_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    auto word_rest = [&](char32_t c) { return word_start(c) || c == '\'' || c == '_' || c == '-'; };
    bool in_word = false;
    while (i < text.size()) {
        char32_t cp = next_cp(text, i);
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF)) {
            ++count;
            in_word = false;
        } else if (in_word) {
            in_word = word_rest(cp);
        } else if (word_start(cp)) {
            ++count;
            in_word = true;
        }
    }
    return count;
}

}  // namespace pagelark::services::imports
