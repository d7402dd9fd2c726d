/*
 * Turns the raw bytes of an XML file into UTF-8 text and hands that text to the XML reader.
 * parse_xml_bytes calls decode_xml_bytes, which picks one encoding from the leading bytes or the
 * declared label and runs a single decoder; there is no second try with another encoding when that
 * decoder fails. Labels go through a constant table to hand-written decoders or to an ICU
 * converter opened for that one call. A failed decode is an empty optional, passed up unchanged,
 * so the reader never sees partial text. Nothing is kept between calls except the entity budget,
 * which belongs to the caller.
 */
#include "core/xml_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/utf8.hpp"

namespace pagelark::xml {

namespace {

// The encodings of the WHATWG Encoding Standard that the labels name. The
// ICU converter name is empty for those decoded by hand.
enum class Enc { Utf8, Utf16Le, Utf16Be, Windows1252, XUserDefined, Replacement, Icu };

// One row of the label table. Several rows may share an encoding, and the converter name matters
// only where enc is Icu.
struct Label {
    // Must be written in lower case without surrounding white space, because find_label normalises
    // only its input and then compares exactly.
    std::string_view label;
    Enc enc;
    // A plain C string, since ucnv_open takes a null-terminated name.
    const char* icu = "";
};

// Rows for one encoding stand together but their order carries no meaning, as the search compares
// whole labels. A label need not name the converter it gets: "iso-8859-1" and "ascii" decode as
// windows-1252, "iso-8859-9" as windows-1254 and "tis-620" as windows-874.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Enc::Utf8}, {"unicode11utf8", Enc::Utf8}, {"unicode20utf8", Enc::Utf8},
    {"utf-8", Enc::Utf8}, {"utf8", Enc::Utf8}, {"x-unicode20utf8", Enc::Utf8},
    {"866", Enc::Icu, "ibm-866"}, {"cp866", Enc::Icu, "ibm-866"}, {"csibm866", Enc::Icu, "ibm-866"},
    {"ibm866", Enc::Icu, "ibm-866"},
    {"csisolatin2", Enc::Icu, "ISO-8859-2"}, {"iso-8859-2", Enc::Icu, "ISO-8859-2"},
    {"iso-ir-101", Enc::Icu, "ISO-8859-2"}, {"iso8859-2", Enc::Icu, "ISO-8859-2"},
    {"iso88592", Enc::Icu, "ISO-8859-2"}, {"iso_8859-2", Enc::Icu, "ISO-8859-2"},
    {"iso_8859-2:1987", Enc::Icu, "ISO-8859-2"}, {"l2", Enc::Icu, "ISO-8859-2"}, {"latin2", Enc::Icu, "ISO-8859-2"},
    {"csisolatin3", Enc::Icu, "ISO-8859-3"}, {"iso-8859-3", Enc::Icu, "ISO-8859-3"},
    {"iso-ir-109", Enc::Icu, "ISO-8859-3"}, {"iso8859-3", Enc::Icu, "ISO-8859-3"},
    {"iso88593", Enc::Icu, "ISO-8859-3"}, {"iso_8859-3", Enc::Icu, "ISO-8859-3"},
    {"iso_8859-3:1988", Enc::Icu, "ISO-8859-3"}, {"l3", Enc::Icu, "ISO-8859-3"}, {"latin3", Enc::Icu, "ISO-8859-3"},
    {"csisolatin4", Enc::Icu, "ISO-8859-4"}, {"iso-8859-4", Enc::Icu, "ISO-8859-4"},
    {"iso-ir-110", Enc::Icu, "ISO-8859-4"}, {"iso8859-4", Enc::Icu, "ISO-8859-4"},
    {"iso88594", Enc::Icu, "ISO-8859-4"}, {"iso_8859-4", Enc::Icu, "ISO-8859-4"},
    {"iso_8859-4:1988", Enc::Icu, "ISO-8859-4"}, {"l4", Enc::Icu, "ISO-8859-4"}, {"latin4", Enc::Icu, "ISO-8859-4"},
    {"csisolatincyrillic", Enc::Icu, "ISO-8859-5"}, {"cyrillic", Enc::Icu, "ISO-8859-5"},
    {"iso-8859-5", Enc::Icu, "ISO-8859-5"}, {"iso-ir-144", Enc::Icu, "ISO-8859-5"},
    {"iso8859-5", Enc::Icu, "ISO-8859-5"}, {"iso88595", Enc::Icu, "ISO-8859-5"},
    {"iso_8859-5", Enc::Icu, "ISO-8859-5"}, {"iso_8859-5:1988", Enc::Icu, "ISO-8859-5"},
    {"arabic", Enc::Icu, "ISO-8859-6"}, {"asmo-708", Enc::Icu, "ISO-8859-6"}, {"csiso88596e", Enc::Icu, "ISO-8859-6"},
    {"csiso88596i", Enc::Icu, "ISO-8859-6"}, {"csisolatinarabic", Enc::Icu, "ISO-8859-6"},
    {"ecma-114", Enc::Icu, "ISO-8859-6"}, {"iso-8859-6", Enc::Icu, "ISO-8859-6"},
    {"iso-8859-6-e", Enc::Icu, "ISO-8859-6"}, {"iso-8859-6-i", Enc::Icu, "ISO-8859-6"},
    {"iso-ir-127", Enc::Icu, "ISO-8859-6"}, {"iso8859-6", Enc::Icu, "ISO-8859-6"},
    {"iso88596", Enc::Icu, "ISO-8859-6"}, {"iso_8859-6", Enc::Icu, "ISO-8859-6"},
    {"iso_8859-6:1987", Enc::Icu, "ISO-8859-6"},
    {"csisolatingreek", Enc::Icu, "ISO-8859-7"}, {"ecma-118", Enc::Icu, "ISO-8859-7"},
    {"elot_928", Enc::Icu, "ISO-8859-7"}, {"greek", Enc::Icu, "ISO-8859-7"}, {"greek8", Enc::Icu, "ISO-8859-7"},
    {"iso-8859-7", Enc::Icu, "ISO-8859-7"}, {"iso-ir-126", Enc::Icu, "ISO-8859-7"},
    {"iso8859-7", Enc::Icu, "ISO-8859-7"}, {"iso88597", Enc::Icu, "ISO-8859-7"},
    {"iso_8859-7", Enc::Icu, "ISO-8859-7"}, {"iso_8859-7:1987", Enc::Icu, "ISO-8859-7"},
    {"sun_eu_greek", Enc::Icu, "ISO-8859-7"},
    {"csiso88598e", Enc::Icu, "ISO-8859-8"}, {"csisolatinhebrew", Enc::Icu, "ISO-8859-8"},
    {"hebrew", Enc::Icu, "ISO-8859-8"}, {"iso-8859-8", Enc::Icu, "ISO-8859-8"},
    {"iso-8859-8-e", Enc::Icu, "ISO-8859-8"}, {"iso-ir-138", Enc::Icu, "ISO-8859-8"},
    {"iso8859-8", Enc::Icu, "ISO-8859-8"}, {"iso88598", Enc::Icu, "ISO-8859-8"},
    {"iso_8859-8", Enc::Icu, "ISO-8859-8"}, {"iso_8859-8:1988", Enc::Icu, "ISO-8859-8"},
    {"visual", Enc::Icu, "ISO-8859-8"},
    {"csiso88598i", Enc::Icu, "ISO-8859-8"}, {"iso-8859-8-i", Enc::Icu, "ISO-8859-8"},
    {"logical", Enc::Icu, "ISO-8859-8"},
    {"csisolatin6", Enc::Icu, "ISO-8859-10"}, {"iso-8859-10", Enc::Icu, "ISO-8859-10"},
    {"iso-ir-157", Enc::Icu, "ISO-8859-10"}, {"iso8859-10", Enc::Icu, "ISO-8859-10"},
    {"iso885910", Enc::Icu, "ISO-8859-10"}, {"l6", Enc::Icu, "ISO-8859-10"}, {"latin6", Enc::Icu, "ISO-8859-10"},
    {"iso-8859-13", Enc::Icu, "ISO-8859-13"}, {"iso8859-13", Enc::Icu, "ISO-8859-13"},
    {"iso885913", Enc::Icu, "ISO-8859-13"},
    {"iso-8859-14", Enc::Icu, "ISO-8859-14"}, {"iso8859-14", Enc::Icu, "ISO-8859-14"},
    {"iso885914", Enc::Icu, "ISO-8859-14"},
    {"csisolatin9", Enc::Icu, "ISO-8859-15"}, {"iso-8859-15", Enc::Icu, "ISO-8859-15"},
    {"iso8859-15", Enc::Icu, "ISO-8859-15"}, {"iso885915", Enc::Icu, "ISO-8859-15"},
    {"iso_8859-15", Enc::Icu, "ISO-8859-15"}, {"l9", Enc::Icu, "ISO-8859-15"},
    {"iso-8859-16", Enc::Icu, "ISO-8859-16"},
    {"cskoi8r", Enc::Icu, "KOI8-R"}, {"koi", Enc::Icu, "KOI8-R"}, {"koi8", Enc::Icu, "KOI8-R"},
    {"koi8-r", Enc::Icu, "KOI8-R"}, {"koi8_r", Enc::Icu, "KOI8-R"},
    {"koi8-ru", Enc::Icu, "KOI8-U"}, {"koi8-u", Enc::Icu, "KOI8-U"},
    {"csmacintosh", Enc::Icu, "macintosh"}, {"mac", Enc::Icu, "macintosh"}, {"macintosh", Enc::Icu, "macintosh"},
    {"x-mac-roman", Enc::Icu, "macintosh"},
    {"dos-874", Enc::Icu, "windows-874"}, {"iso-8859-11", Enc::Icu, "windows-874"},
    {"iso8859-11", Enc::Icu, "windows-874"}, {"iso885911", Enc::Icu, "windows-874"},
    {"tis-620", Enc::Icu, "windows-874"}, {"windows-874", Enc::Icu, "windows-874"},
    {"cp1250", Enc::Icu, "windows-1250"}, {"windows-1250", Enc::Icu, "windows-1250"},
    {"x-cp1250", Enc::Icu, "windows-1250"},
    {"cp1251", Enc::Icu, "windows-1251"}, {"windows-1251", Enc::Icu, "windows-1251"},
    {"x-cp1251", Enc::Icu, "windows-1251"},
    {"ansi_x3.4-1968", Enc::Windows1252}, {"ascii", Enc::Windows1252}, {"cp1252", Enc::Windows1252},
    {"cp819", Enc::Windows1252}, {"csisolatin1", Enc::Windows1252}, {"ibm819", Enc::Windows1252},
    {"iso-8859-1", Enc::Windows1252}, {"iso-ir-100", Enc::Windows1252}, {"iso8859-1", Enc::Windows1252},
    {"iso88591", Enc::Windows1252}, {"iso_8859-1", Enc::Windows1252}, {"iso_8859-1:1987", Enc::Windows1252},
    {"l1", Enc::Windows1252}, {"latin1", Enc::Windows1252}, {"us-ascii", Enc::Windows1252},
    {"windows-1252", Enc::Windows1252}, {"x-cp1252", Enc::Windows1252},
    {"cp1253", Enc::Icu, "windows-1253"}, {"windows-1253", Enc::Icu, "windows-1253"},
    {"x-cp1253", Enc::Icu, "windows-1253"},
    {"cp1254", Enc::Icu, "windows-1254"}, {"csisolatin5", Enc::Icu, "windows-1254"},
    {"iso-8859-9", Enc::Icu, "windows-1254"}, {"iso-ir-148", Enc::Icu, "windows-1254"},
    {"iso8859-9", Enc::Icu, "windows-1254"}, {"iso88599", Enc::Icu, "windows-1254"},
    {"iso_8859-9", Enc::Icu, "windows-1254"}, {"iso_8859-9:1989", Enc::Icu, "windows-1254"},
    {"l5", Enc::Icu, "windows-1254"}, {"latin5", Enc::Icu, "windows-1254"},
    {"windows-1254", Enc::Icu, "windows-1254"}, {"x-cp1254", Enc::Icu, "windows-1254"},
    {"cp1255", Enc::Icu, "windows-1255"}, {"windows-1255", Enc::Icu, "windows-1255"},
    {"x-cp1255", Enc::Icu, "windows-1255"},
    {"cp1256", Enc::Icu, "windows-1256"}, {"windows-1256", Enc::Icu, "windows-1256"},
    {"x-cp1256", Enc::Icu, "windows-1256"},
    {"cp1257", Enc::Icu, "windows-1257"}, {"windows-1257", Enc::Icu, "windows-1257"},
    {"x-cp1257", Enc::Icu, "windows-1257"},
    {"cp1258", Enc::Icu, "windows-1258"}, {"windows-1258", Enc::Icu, "windows-1258"},
    {"x-cp1258", Enc::Icu, "windows-1258"},
    {"x-mac-cyrillic", Enc::Icu, "x-mac-cyrillic"}, {"x-mac-ukrainian", Enc::Icu, "x-mac-cyrillic"},
    // GBK decodes as gb18030, as the Encoding Standard has it.
    {"chinese", Enc::Icu, "gb18030"}, {"csgb2312", Enc::Icu, "gb18030"}, {"csiso58gb231280", Enc::Icu, "gb18030"},
    {"gb2312", Enc::Icu, "gb18030"}, {"gb_2312", Enc::Icu, "gb18030"}, {"gb_2312-80", Enc::Icu, "gb18030"},
    {"gbk", Enc::Icu, "gb18030"}, {"iso-ir-58", Enc::Icu, "gb18030"}, {"x-gbk", Enc::Icu, "gb18030"},
    {"gb18030", Enc::Icu, "gb18030"},
    {"big5", Enc::Icu, "Big5-HKSCS"}, {"big5-hkscs", Enc::Icu, "Big5-HKSCS"}, {"cn-big5", Enc::Icu, "Big5-HKSCS"},
    {"csbig5", Enc::Icu, "Big5-HKSCS"}, {"x-x-big5", Enc::Icu, "Big5-HKSCS"},
    {"cseucpkdfmtjapanese", Enc::Icu, "EUC-JP"}, {"euc-jp", Enc::Icu, "EUC-JP"}, {"x-euc-jp", Enc::Icu, "EUC-JP"},
    {"csiso2022jp", Enc::Icu, "ISO-2022-JP"}, {"iso-2022-jp", Enc::Icu, "ISO-2022-JP"},
    {"csshiftjis", Enc::Icu, "windows-31j"}, {"ms932", Enc::Icu, "windows-31j"}, {"ms_kanji", Enc::Icu, "windows-31j"},
    {"shift-jis", Enc::Icu, "windows-31j"}, {"shift_jis", Enc::Icu, "windows-31j"}, {"sjis", Enc::Icu, "windows-31j"},
    {"windows-31j", Enc::Icu, "windows-31j"}, {"x-sjis", Enc::Icu, "windows-31j"},
    {"cseuckr", Enc::Icu, "windows-949"}, {"csksc56011987", Enc::Icu, "windows-949"},
    {"euc-kr", Enc::Icu, "windows-949"}, {"iso-ir-149", Enc::Icu, "windows-949"}, {"korean", Enc::Icu, "windows-949"},
    {"ks_c_5601-1987", Enc::Icu, "windows-949"}, {"ks_c_5601-1989", Enc::Icu, "windows-949"},
    {"ksc5601", Enc::Icu, "windows-949"}, {"ksc_5601", Enc::Icu, "windows-949"},
    {"windows-949", Enc::Icu, "windows-949"},
    {"csiso2022kr", Enc::Replacement}, {"hz-gb-2312", Enc::Replacement}, {"iso-2022-cn", Enc::Replacement},
    {"iso-2022-cn-ext", Enc::Replacement}, {"iso-2022-kr", Enc::Replacement}, {"replacement", Enc::Replacement},
    {"unicodefffe", Enc::Utf16Be}, {"utf-16be", Enc::Utf16Be},
    {"csunicode", Enc::Utf16Le}, {"iso-10646-ucs-2", Enc::Utf16Le}, {"ucs-2", Enc::Utf16Le},
    {"unicode", Enc::Utf16Le}, {"unicodefeff", Enc::Utf16Le}, {"utf-16", Enc::Utf16Le}, {"utf-16le", Enc::Utf16Le},
    {"x-user-defined", Enc::XUserDefined},
};

// Trims and lower-cases the label, then scans the table from the top: " Latin1 " becomes "latin1"
// and finds the Windows1252 row. The pointer returned is into the constant table, so it stays
// valid after the call and must not be freed.
const Label* find_label(std::string_view raw) {
    auto label = utf8::to_lower_ascii(utf8::trim_ascii(raw));
    for (const auto& l : kLabels)
        if (l.label == label) return &l;
    // An empty label ends here too, since no row has one.
    return nullptr;
}

// 0x80..0x9F of windows-1252; the five unassigned bytes stay C1 controls.
constexpr std::array<char16_t, 32> kWin1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Cannot fail, because each of the 256 byte values has a code point. Only 0x80..0x9F go through
// the table; the others are their own code point, so 0x80 gives U+20AC and 0xE9 gives U+00E9.
std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Going through unsigned char is needed here: where char is signed, bytes from 0x80 up would
    // be negative and miss the range test below.
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80 && b <= 0x9F) utf8::append(out, kWin1252High[b - 0x80]);
        else utf8::append(out, b);
    }
    return out;
}

// Cannot fail either. ASCII stays as it is and the upper half moves into the private use area:
// 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so the original byte can be worked out again from
// the character.
std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        utf8::append(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return out;
}

// Lets unique_ptr close the converter on each of the early returns in decode_icu_strict;
// unique_ptr does not call it for a null pointer.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts in two steps, from the bytes to UTF-16 with ICU and from there to UTF-8 by hand. A
// converter that cannot be opened gives the same empty result as malformed bytes.
std::optional<std::string> decode_icu_strict(const char* name, std::string_view bytes) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
    if (U_FAILURE(err) || !conv) return std::nullopt;
    // ICU's default callback puts a substitution character in place of malformed input and carries
    // on. The stop callback turns such input into an error code, which is what makes this decoder
    // strict.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;
    // Room for two UTF-16 units per byte plus a little for tiny inputs, because the conversion
    // below is one call without a loop to grow the buffer. Should the room still not do, ICU
    // reports an overflow error and the decode fails instead of returning cut text.
    std::u16string u16(bytes.size() * 2 + 16, u'\0');
    const char* src = bytes.data();
    const char* src_end = bytes.data() + bytes.size();
    UChar* target = reinterpret_cast<UChar*>(u16.data());
    UChar* target_end = target + u16.size();
    // The true argument (flush) says that no more input follows, so a multi-byte character cut off
    // at the end is an error and not held back for a next call.
    ucnv_toUnicode(conv.get(), &target, target_end, &src, src_end, nullptr, true, &err);
    if (U_FAILURE(err)) return std::nullopt;
    // ICU has moved target past the last unit written; the rest of the buffer is zero filling and
    // would otherwise come out as U+0000 characters.
    u16.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(u16.data())));
    std::string out;
    out.reserve(u16.size() * 3 / 2);
    for (std::size_t i = 0; i < u16.size(); ++i) {
        char32_t c = u16[i];
        // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The length test comes first, so a high surrogate in the last place is
        // not paired with anything beyond the end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate left without its partner has no valid UTF-8 form, so the whole input
            // fails.
            return std::nullopt;
        }
        utf8::append(out, c);
    }
    return out;
}

// True for 0x3C 0x00, a "<" in little-endian UTF-16. Fewer than two bytes give false, and callers
// then take the big-endian or UTF-8 way.
bool utf16_little_by_pattern(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '<' && bytes[1] == '\0'; }

// The label of an XML declaration in the ASCII head of the bytes, if any.
std::optional<std::string_view> declared_label(std::string_view bytes) {
    // The head ends at the first non-ASCII byte or after 256 bytes, so a declaration that is not
    // closed by then counts as absent. Zero bytes pass this loop, but UTF-16 input still fails the
    // "<?xml" test because its second byte is not "?".
    std::size_t n = 0;
    while (n < bytes.size() && n < 256 && static_cast<unsigned char>(bytes[n]) < 0x80) ++n;
    auto head = bytes.substr(0, n);
    if (head.size() < 5 || !head.starts_with("<?xml")) return std::nullopt;
    auto end = head.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    auto decl = head.substr(0, end);
    // Finds the first occurrence of the word in the declaration, wherever it stands.
    auto at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    // Steps over the eight letters of "encoding"; the lambda below moves this same index on past
    // white space.
    std::size_t i = at + 8;
    auto space = [&] {
        while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) ++i;
    };
    space();
    if (i >= decl.size() || decl[i] != '=') return std::nullopt;
    ++i;
    space();
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    // The value has to close with the quote character that opened it, so the other kind may appear
    // inside it.
    char q = decl[i];
    auto close = decl.find(q, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // A view into the caller's bytes, not a copy. For <?xml version="1.0" encoding='latin1'?> it
    // is latin1, and for encoding="" it is an empty label, which is still a label and not the same
    // as none.
    return decl.substr(i + 1, close - i - 1);
}

}  // namespace

// Checks the whole input before copying it. A leading byte-order mark is kept here;
// decode_xml_bytes takes it off beforehand.
std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Reads two bytes at a time and joins surrogate pairs. Empty input gives empty text, not a
// failure.
std::optional<std::string> decode_utf16_text(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    bool first = true;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Reads the unit at a byte offset, so 0x3C 0x00 is 0x003C in little-endian order and
        // 0x3C00 in big-endian. The caller must make sure that at + 1 is in range; the even length
        // checked above does that for each even offset below the size.
        auto unit = [&](std::size_t at) {
            auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
            return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
        };
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate as the last unit has nothing to pair with.
            if (i + 2 >= bytes.size()) return std::nullopt;
            char32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            // Skips the low surrogate just used, on top of the loop's own step of two; otherwise
            // the next round would take it for an unpaired one and fail.
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        // U+FEFF is dropped only as the first character; later in the text it is an ordinary
        // character and is kept.
        if (!(first && c == 0xFEFF)) utf8::append(out, c);
        first = false;
    }
    return out;
}

std::optional<std::string> decode_with_label(std::string_view label, std::string_view bytes) {
    const Label* l = find_label(label);
    if (!l) return std::nullopt;
    switch (l->enc) {
        case Enc::Utf8: return decode_utf8_strict(bytes);
        case Enc::Utf16Le:
        // Both labels say no more than that the input is UTF-16. Without the little-endian pattern
        // the bytes are read as big-endian.
        case Enc::Utf16Be: return decode_utf16_text(bytes, utf16_little_by_pattern(bytes));
        case Enc::Windows1252: return decode_windows_1252(bytes);
        case Enc::XUserDefined: return decode_x_user_defined(bytes);
        case Enc::Replacement:
            // The whole input decodes to one error.
            if (bytes.empty()) return std::string();
            return std::nullopt;
        case Enc::Icu: return decode_icu_strict(l->icu, bytes);
    }
    // Each case above returns; this ends the function for a value outside the enumeration.
    return std::nullopt;
}

// The order of the tests decides the encoding. The UTF-16 marks settle it before any declaration
// is looked for, a declaration comes before the patterns of a leading "<", and UTF-8 is what
// remains.
std::optional<std::string> decode_xml_bytes(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16_text(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16_text(bytes.substr(2), false);
    // Taken off so that declared_label finds "<?xml" at the very start. Unlike the two marks
    // above, it does not settle the encoding: a declared label is still followed.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // Once a label is found its result is final. An unknown label, or bytes that do not fit it,
    // fail here without going on to the tests below.
    if (auto label = declared_label(bytes)) return decode_with_label(*label, bytes);
    // 0x00 0x3C is "<" in big-endian UTF-16 without a mark; the next test is its little-endian
    // counterpart.
    if (bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == '<') return decode_utf16_text(bytes, false);
    if (utf16_little_by_pattern(bytes)) return decode_utf16_text(bytes, true);
    return decode_utf8_strict(bytes);
}

// Works on single bytes, which suits UTF-8 and other ASCII-based encodings, where these values
// stand only for the control characters themselves. On UTF-16 it would remove the zero half of
// each ASCII character.
std::string strip_control_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // Tab (0x09), line feed (0x0A) and carriage return (0x0D) fall between the ranges and are
        // kept, being the control characters below 0x20 that XML 1.0 allows.
        if (b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F)) continue;
        out += ch;
    }
    return out;
}

// Starts a fresh budget for each call, so documents read this way do not draw on one another's
// share. The budget's spent flag is lost on return; a caller that needs it uses the other
// overload.
std::optional<XmlElement> parse_xml_bytes(std::string_view bytes) {
    XmlEntityBudget budget;
    return parse_xml_bytes(bytes, budget);
}

// An input that does not decode returns before the reader runs and leaves the budget untouched, so
// an empty result with spent still unset can mean bad bytes as well as malformed XML.
std::optional<XmlElement> parse_xml_bytes(std::string_view bytes, XmlEntityBudget& budget) {
    auto text = decode_xml_bytes(bytes);
    if (!text) return std::nullopt;
    return read_xml_document(*text, budget);
}

}  // namespace pagelark::xml
