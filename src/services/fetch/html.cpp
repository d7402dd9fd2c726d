/*
 * Turns the raw bytes of a fetched page into UTF-8 text and reads the fields of a link preview
 * from it. decode_html_bytes takes the charset name from the Content-Type header, then from the
 * start of the page, else UTF-8; the name is normalised, looked up and handed to the matching
 * decoder. The meta functions expect text that is already decoded: they cut out tags, parse and
 * unescape their attributes, and pick values by key. Malformed bytes become U+FFFD and a missing
 * field stays empty, while a URL that cannot be split or joined fails the whole extraction. The
 * patterns and byte tables are built once and shared read-only.
 */
#include "services/fetch/html.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "services/fetch/html_entities.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::fetch {

namespace {

// Compiled on first use and shared by every thread.
struct Patterns {
    // Group 1 leaves out the "&", and the closing ";" is optional, so "&amp" matches as well as
    // "&amp;". The named form cannot contain "#", so a group that starts with "#" is a numeric
    // reference; html_unescape relies on that. A bare "&" before a blank does not match and stays
    // as it is.
    Regex charref{R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))"};
    Regex link_tag{R"((?i)<link\b[^>]*>)"};
    Regex meta_tag{R"((?i)<meta\b[^>]*>)"};
    // The optional quote lets one pattern read both <meta charset="gbk"> and content="text/html;
    // charset=gbk".
    Regex head_charset{R"((?i)charset=["']?([\w-]+))"};
    // Takes no quote mark, unlike head_charset: a header with charset="gbk" does not match here,
    // and the choice passes to the page itself.
    Regex content_type_charset{R"((?i)charset=([\w-]+))"};
    Regex space_run{R"([\s\x1C-\x1F]+)"};
    // Group 1 is the name, group 2 the value with its quotes still on. An attribute without "=" is
    // not matched and so never shows up in the parsed list.
    Regex tag_attribute{R"(([a-zA-Z][\w:.-]*)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))"};
    // [\s\S] lets the title run over line breaks, and the lazy repeat stops at the first closing
    // tag.
    Regex title{R"((?i)<title[^>]*>([\s\S]*?)</title>)"};
};

// The static local makes the first call build the set under the language's own lock, so threads
// may call this at the same time.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// ---- charsets ---------------------------------------------------------------------

enum class Codec {
    // The order of the enumerators carries no meaning; codecs are compared for equality only. A
    // new one needs an alias to be reachable and a case in decode_with, multibyte_converter or
    // kSingleByte to be decoded.
    kascii,
    kbig5,
    kbig5hkscs,
    kcp1250,
    kcp1251,
    kcp1252,
    kcp1253,
    kcp1254,
    kcp1255,
    kcp1256,
    kcp1257,
    // kcp855, kcp858, kjohab and kptcp154 have aliases but no decoder: decode_with treats a body
    // under these names as UTF-8 and repairs what does not fit.
    kcp855,
    kcp858,
    kcp866,
    kcp874,
    kcp932,
    kcp949,
    kcp950,
    keuc_jp,
    keuc_kr,
    kgb18030,
    kgb2312,
    kgbk,
    kiso2022_jp,
    kiso8859_1,
    kiso8859_10,
    kiso8859_11,
    kiso8859_13,
    kiso8859_14,
    kiso8859_15,
    kiso8859_16,
    kiso8859_2,
    kiso8859_3,
    kiso8859_4,
    kiso8859_5,
    kiso8859_6,
    kiso8859_7,
    kiso8859_8,
    kiso8859_9,
    kjohab,
    kkoi8_r,
    kmac_cyrillic,
    kmac_roman,
    kptcp154,
    kshift_jis,
    ktis_620,
    kutf_16,
    kutf_16_be,
    kutf_16_le,
    kutf_32,
    kutf_32_be,
    kutf_32_le,
    kutf_8
};

// The name is in the form normalize_charset produces: lower case, with "-" as the one separator.
struct Alias {
    std::string_view name;
    Codec codec;
};

// Must stay sorted by the byte order of the names, since lookup_charset searches it by halves; a
// misplaced entry would make names unfindable. Mind that "-" sorts before ".", and both before
// digits and letters, so "big5-tw" comes before "big5hkscs". Spellings with and without separators
// are separate entries, because normalising does not remove a separator inside a name.
constexpr Alias kCharsetAliases[] = {
    {"1250", Codec::kcp1250},
    {"1251", Codec::kcp1251},
    {"1252", Codec::kcp1252},
    {"1253", Codec::kcp1253},
    {"1254", Codec::kcp1254},
    {"1255", Codec::kcp1255},
    {"1256", Codec::kcp1256},
    {"1257", Codec::kcp1257},
    {"646", Codec::kascii},
    {"855", Codec::kcp855},
    {"858", Codec::kcp858},
    {"866", Codec::kcp866},
    {"8859", Codec::kiso8859_1},
    {"932", Codec::kcp932},
    {"936", Codec::kgbk},
    {"949", Codec::kcp949},
    {"950", Codec::kcp950},
    {"ansi-x3-4-1968", Codec::kascii},
    {"ansi-x3.4-1968", Codec::kascii},
    {"ansi-x3.4-1986", Codec::kascii},
    {"arabic", Codec::kiso8859_6},
    {"ascii", Codec::kascii},
    {"asmo-708", Codec::kiso8859_6},
    {"big5", Codec::kbig5},
    {"big5-hkscs", Codec::kbig5hkscs},
    {"big5-tw", Codec::kbig5},
    {"big5hkscs", Codec::kbig5hkscs},
    {"chinese", Codec::kgb2312},
    {"cp1250", Codec::kcp1250},
    {"cp1251", Codec::kcp1251},
    {"cp1252", Codec::kcp1252},
    {"cp1253", Codec::kcp1253},
    {"cp1254", Codec::kcp1254},
    {"cp1255", Codec::kcp1255},
    {"cp1256", Codec::kcp1256},
    {"cp1257", Codec::kcp1257},
    {"cp1361", Codec::kjohab},
    {"cp154", Codec::kptcp154},
    {"cp367", Codec::kascii},
    {"cp65001", Codec::kutf_8},
    {"cp819", Codec::kiso8859_1},
    {"cp855", Codec::kcp855},
    {"cp858", Codec::kcp858},
    {"cp866", Codec::kcp866},
    {"cp874", Codec::kcp874},
    {"cp932", Codec::kcp932},
    {"cp936", Codec::kgbk},
    {"cp949", Codec::kcp949},
    {"cp950", Codec::kcp950},
    {"csascii", Codec::kascii},
    {"csbig5", Codec::kbig5},
    {"csibm855", Codec::kcp855},
    {"csibm858", Codec::kcp858},
    {"csibm866", Codec::kcp866},
    {"csiso2022jp", Codec::kiso2022_jp},
    {"csiso58gb231280", Codec::kgb2312},
    {"csisolatin1", Codec::kiso8859_1},
    {"csisolatin2", Codec::kiso8859_2},
    {"csisolatin3", Codec::kiso8859_3},
    {"csisolatin4", Codec::kiso8859_4},
    {"csisolatin5", Codec::kiso8859_9},
    {"csisolatin6", Codec::kiso8859_10},
    {"csisolatinarabic", Codec::kiso8859_6},
    {"csisolatincyrillic", Codec::kiso8859_5},
    {"csisolatingreek", Codec::kiso8859_7},
    {"csisolatinhebrew", Codec::kiso8859_8},
    {"cskoi8r", Codec::kkoi8_r},
    {"csptcp154", Codec::kptcp154},
    {"csshiftjis", Codec::kshift_jis},
    {"cyrillic", Codec::kiso8859_5},
    {"cyrillic-asian", Codec::kptcp154},
    {"ecma-114", Codec::kiso8859_6},
    {"ecma-118", Codec::kiso8859_7},
    {"elot-928", Codec::kiso8859_7},
    {"euc-cn", Codec::kgb2312},
    {"euc-jp", Codec::keuc_jp},
    {"euc-kr", Codec::keuc_kr},
    {"euccn", Codec::kgb2312},
    {"eucgb2312-cn", Codec::kgb2312},
    {"eucjp", Codec::keuc_jp},
    {"euckr", Codec::keuc_kr},
    {"gb18030", Codec::kgb18030},
    {"gb18030-2000", Codec::kgb18030},
    {"gb2312", Codec::kgb2312},
    {"gb2312-1980", Codec::kgb2312},
    {"gb2312-80", Codec::kgb2312},
    {"gbk", Codec::kgbk},
    {"greek", Codec::kiso8859_7},
    {"greek8", Codec::kiso8859_7},
    {"hebrew", Codec::kiso8859_8},
    {"hkscs", Codec::kbig5hkscs},
    {"ibm367", Codec::kascii},
    {"ibm819", Codec::kiso8859_1},
    {"ibm855", Codec::kcp855},
    {"ibm858", Codec::kcp858},
    {"ibm866", Codec::kcp866},
    {"iso-2022-jp", Codec::kiso2022_jp},
    {"iso-646.irv-1991", Codec::kascii},
    {"iso-8859-1", Codec::kiso8859_1},
    {"iso-8859-1-1987", Codec::kiso8859_1},
    {"iso-8859-10", Codec::kiso8859_10},
    {"iso-8859-10-1992", Codec::kiso8859_10},
    {"iso-8859-11", Codec::kiso8859_11},
    {"iso-8859-11-2001", Codec::kiso8859_11},
    {"iso-8859-13", Codec::kiso8859_13},
    {"iso-8859-14", Codec::kiso8859_14},
    {"iso-8859-14-1998", Codec::kiso8859_14},
    {"iso-8859-15", Codec::kiso8859_15},
    {"iso-8859-16", Codec::kiso8859_16},
    {"iso-8859-16-2001", Codec::kiso8859_16},
    {"iso-8859-2", Codec::kiso8859_2},
    {"iso-8859-2-1987", Codec::kiso8859_2},
    {"iso-8859-3", Codec::kiso8859_3},
    {"iso-8859-3-1988", Codec::kiso8859_3},
    {"iso-8859-4", Codec::kiso8859_4},
    {"iso-8859-4-1988", Codec::kiso8859_4},
    {"iso-8859-5", Codec::kiso8859_5},
    {"iso-8859-5-1988", Codec::kiso8859_5},
    {"iso-8859-6", Codec::kiso8859_6},
    {"iso-8859-6-1987", Codec::kiso8859_6},
    {"iso-8859-7", Codec::kiso8859_7},
    {"iso-8859-7-1987", Codec::kiso8859_7},
    {"iso-8859-8", Codec::kiso8859_8},
    {"iso-8859-8-1988", Codec::kiso8859_8},
    {"iso-8859-9", Codec::kiso8859_9},
    {"iso-8859-9-1989", Codec::kiso8859_9},
    {"iso-celtic", Codec::kiso8859_14},
    {"iso-ir-100", Codec::kiso8859_1},
    {"iso-ir-101", Codec::kiso8859_2},
    {"iso-ir-109", Codec::kiso8859_3},
    {"iso-ir-110", Codec::kiso8859_4},
    {"iso-ir-126", Codec::kiso8859_7},
    {"iso-ir-127", Codec::kiso8859_6},
    {"iso-ir-138", Codec::kiso8859_8},
    {"iso-ir-144", Codec::kiso8859_5},
    {"iso-ir-148", Codec::kiso8859_9},
    {"iso-ir-157", Codec::kiso8859_10},
    {"iso-ir-166", Codec::ktis_620},
    {"iso-ir-199", Codec::kiso8859_14},
    {"iso-ir-226", Codec::kiso8859_16},
    {"iso-ir-58", Codec::kgb2312},
    {"iso-ir-6", Codec::kascii},
    {"iso2022-jp", Codec::kiso2022_jp},
    {"iso2022jp", Codec::kiso2022_jp},
    {"iso646-us", Codec::kascii},
    {"iso8859", Codec::kiso8859_1},
    {"iso8859-1", Codec::kiso8859_1},
    {"iso8859-10", Codec::kiso8859_10},
    {"iso8859-11", Codec::kiso8859_11},
    {"iso8859-13", Codec::kiso8859_13},
    {"iso8859-14", Codec::kiso8859_14},
    {"iso8859-15", Codec::kiso8859_15},
    {"iso8859-16", Codec::kiso8859_16},
    {"iso8859-2", Codec::kiso8859_2},
    {"iso8859-3", Codec::kiso8859_3},
    {"iso8859-4", Codec::kiso8859_4},
    {"iso8859-5", Codec::kiso8859_5},
    {"iso8859-6", Codec::kiso8859_6},
    {"iso8859-7", Codec::kiso8859_7},
    {"iso8859-8", Codec::kiso8859_8},
    {"iso8859-9", Codec::kiso8859_9},
    {"johab", Codec::kjohab},
    {"koi8-r", Codec::kkoi8_r},
    {"korean", Codec::keuc_kr},
    {"ks-c-5601", Codec::keuc_kr},
    {"ks-c-5601-1987", Codec::keuc_kr},
    {"ks-x-1001", Codec::keuc_kr},
    {"ksc5601", Codec::keuc_kr},
    {"ksx1001", Codec::keuc_kr},
    {"l1", Codec::kiso8859_1},
    {"l10", Codec::kiso8859_16},
    {"l2", Codec::kiso8859_2},
    {"l3", Codec::kiso8859_3},
    {"l4", Codec::kiso8859_4},
    {"l5", Codec::kiso8859_9},
    {"l6", Codec::kiso8859_10},
    {"l7", Codec::kiso8859_13},
    {"l8", Codec::kiso8859_14},
    {"l9", Codec::kiso8859_15},
    {"latin", Codec::kiso8859_1},
    {"latin-1", Codec::kiso8859_1},
    {"latin1", Codec::kiso8859_1},
    {"latin10", Codec::kiso8859_16},
    {"latin2", Codec::kiso8859_2},
    {"latin3", Codec::kiso8859_3},
    {"latin4", Codec::kiso8859_4},
    {"latin5", Codec::kiso8859_9},
    {"latin6", Codec::kiso8859_10},
    {"latin7", Codec::kiso8859_13},
    {"latin8", Codec::kiso8859_14},
    {"latin9", Codec::kiso8859_15},
    {"mac-cyrillic", Codec::kmac_cyrillic},
    {"mac-roman", Codec::kmac_roman},
    {"maccyrillic", Codec::kmac_cyrillic},
    {"macintosh", Codec::kmac_roman},
    {"macroman", Codec::kmac_roman},
    {"ms-kanji", Codec::kcp932},
    {"ms1361", Codec::kjohab},
    {"ms932", Codec::kcp932},
    {"ms936", Codec::kgbk},
    {"ms949", Codec::kcp949},
    {"ms950", Codec::kcp950},
    {"mskanji", Codec::kcp932},
    {"pt154", Codec::kptcp154},
    {"ptcp154", Codec::kptcp154},
    {"s-jis", Codec::kshift_jis},
    {"shift-jis", Codec::kshift_jis},
    {"shiftjis", Codec::kshift_jis},
    {"sjis", Codec::kshift_jis},
    {"thai", Codec::kiso8859_11},
    {"tis-620", Codec::ktis_620},
    {"tis-620-0", Codec::ktis_620},
    {"tis-620-2529-0", Codec::ktis_620},
    {"tis-620-2529-1", Codec::ktis_620},
    {"tis620", Codec::ktis_620},
    {"u-jis", Codec::keuc_jp},
    {"u16", Codec::kutf_16},
    {"u32", Codec::kutf_32},
    {"u8", Codec::kutf_8},
    {"uhc", Codec::kcp949},
    {"ujis", Codec::keuc_jp},
    {"unicodebigunmarked", Codec::kutf_16_be},
    {"unicodelittleunmarked", Codec::kutf_16_le},
    {"us", Codec::kascii},
    {"us-ascii", Codec::kascii},
    {"utf", Codec::kutf_8},
    {"utf-16", Codec::kutf_16},
    {"utf-16-be", Codec::kutf_16_be},
    {"utf-16-le", Codec::kutf_16_le},
    {"utf-16be", Codec::kutf_16_be},
    {"utf-16le", Codec::kutf_16_le},
    {"utf-32", Codec::kutf_32},
    {"utf-32-be", Codec::kutf_32_be},
    {"utf-32-le", Codec::kutf_32_le},
    {"utf-32be", Codec::kutf_32_be},
    {"utf-32le", Codec::kutf_32_le},
    {"utf-8", Codec::kutf_8},
    {"utf16", Codec::kutf_16},
    {"utf32", Codec::kutf_32},
    {"utf8", Codec::kutf_8},
    {"utf8-ucs2", Codec::kutf_8},
    {"utf8-ucs4", Codec::kutf_8},
    {"windows-1250", Codec::kcp1250},
    {"windows-1251", Codec::kcp1251},
    {"windows-1252", Codec::kcp1252},
    {"windows-1253", Codec::kcp1253},
    {"windows-1254", Codec::kcp1254},
    {"windows-1255", Codec::kcp1255},
    {"windows-1256", Codec::kcp1256},
    {"windows-1257", Codec::kcp1257},
    {"x-mac-japanese", Codec::kshift_jis},
    {"x-mac-korean", Codec::keuc_kr},
    {"x-mac-simp-chinese", Codec::kgb2312},
    {"x-mac-trad-chinese", Codec::kbig5},
};

// Expects a normalised name; "UTF-8" in capitals would find nothing.
std::optional<Codec> lookup_charset(std::string_view name) {
    auto it = std::lower_bound(std::begin(kCharsetAliases), std::end(kCharsetAliases), name,
                               [](const Alias& a, std::string_view n) { return a.name < n; });
    // lower_bound gives the first entry not less than the name, which may be a different one,
    // hence the equality test.
    if (it == std::end(kCharsetAliases) || it->name != name) return std::nullopt;
    return it->codec;
}

// ASCII letters, digits and "." kept; every run of anything else between
// two kept characters becomes one "-".
std::string normalize_charset(std::string_view raw) {
    // The separator is held back until another kept character follows, so leading and trailing
    // runs vanish. "ISO_8859-1:1987" becomes "iso-8859-1-1987", and " utf 8 " becomes "utf-8".
    std::string out;
    bool pending = false;
    for (char ch : raw) {
        bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.';
        if (!keep) {
            pending = true;
            continue;
        }
        if (pending && !out.empty()) out += '-';
        pending = false;
        // Adding 32 turns an ASCII capital into its small letter without depending on the locale.
        out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    }
    return out;
}

// Every bad or unmapped sequence becomes one U+FFFD (ICU's own substitute
// can be U+001A for some code pages).
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                       UErrorCode* err) {
    // ICU also calls this for reset, close and clone, whose reason codes lie above UCNV_IRREGULAR;
    // nothing may be written for those. For a real conversion problem the error is cleared first,
    // which tells ICU to carry on after the replacement.
    if (reason > UCNV_IRREGULAR) return;
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Converts through ICU to UTF-16 and then to UTF-8. If the converter cannot be opened or the
// conversion fails, the bytes are read as UTF-8 with repairs, so the caller gets text in either
// case.
std::string decode_multibyte(const char* converter, std::string_view body) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &err), &ucnv_close);
    if (U_FAILURE(err)) return utf8::lossy(body);
    ucnv_setToUCallBack(conv.get(), &replace_with_fffd, nullptr, nullptr, nullptr, &err);
    icu::UnicodeString out;
    // Room for two UTF-16 units per input byte plus 16: a body of 1000 bytes gets 2016 units. If
    // that were too small, ICU would report an overflow and the fallback below would apply.
    const auto cap = static_cast<std::int32_t>(body.size()) * 2 + 16;
    UChar* dest = out.getBuffer(cap);
    UChar* target = dest;
    const char* source = body.data();
    // ICU calls return at once when handed a failed status, so the status is reset before the
    // conversion.
    err = U_ZERO_ERROR;
    // The whole body goes in with the flush flag set, so a sequence cut off at the end of a capped
    // body is reported to the callback instead of waiting for more input. target is moved on to
    // the end of what was written.
    ucnv_toUnicode(conv.get(), &target, dest + cap, &source, body.data() + body.size(), nullptr, true, &err);
    // The string must take its buffer back, with the length actually written, before it can be
    // used again; this also has to happen on the failure path.
    out.releaseBuffer(static_cast<std::int32_t>(target - dest));
    if (U_FAILURE(err)) return utf8::lossy(body);
    std::string text;
    out.toUTF8String(text);
    return text;
}

using ByteTable = std::array<char32_t, 256>;

// Each byte decoded alone; unmapped gives U+FFFD, and so does U+0080..U+009F
// under the C1 rule.
ByteTable build_byte_table(const char* converter, bool c1_rule) {
    // If the converter does not open, every entry becomes U+FFFD. The unique_ptr then holds null
    // and does not call ucnv_close.
    ByteTable t{};
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &err), &ucnv_close);
    for (int b = 0; b < 256; ++b) {
        char32_t cp = 0xFFFD;
        if (U_SUCCESS(err)) {
            // Each byte has to start from a clean state, or the outcome of one would affect the
            // next.
            ucnv_reset(conv.get());
            UErrorCode e = U_ZERO_ERROR;
            // With the stop callback an unmapped byte comes back as an error and not as ICU's own
            // substitute, so it can be told apart and cp keeps its U+FFFD.
            ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
            UChar out[4];
            char in = static_cast<char>(b);
            std::int32_t n = ucnv_toUChars(conv.get(), out, 4, &in, 1, &e);
            if (U_SUCCESS(e) && n == 1) cp = out[0];
        }
        // Where ICU maps an undefined byte to the control character of the same number, such as
        // 0x81 to U+0081, this turns it into U+FFFD.
        if (c1_rule && cp >= 0x80 && cp <= 0x9F) cp = 0xFFFD;
        t[b] = cp;
    }
    return t;
}

// ICU ships no ISO-8859-16.
ByteTable iso8859_16_table() {
    // Holds the 96 characters for the bytes 0xA0 to 0xFF in order. Byte 0xA4, for example, reads
    // index 4, the euro sign U+20AC; the bytes below 0xA0 stand for themselves.
    static constexpr char32_t kHigh[] = {
        0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
        0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
        0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
        0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
        0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
        0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
        0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};
    ByteTable t{};
    for (int b = 0; b < 0xA0; ++b) t[b] = static_cast<char32_t>(b);
    for (int b = 0xA0; b < 256; ++b) t[b] = kHigh[b - 0xA0];
    return t;
}

// One row per codec whose bytes each decode to one character by themselves, so a 256-entry table
// is enough.
struct SingleByte {
    Codec codec;
    const char* converter;  // nullptr: the table above
    bool c1_rule;
};

// The ISO-8859 rows leave the C1 rule off because 0x80 to 0x9F are control characters in those
// sets. kiso8859_11, kcp874 and ktis_620 share one ICU converter, and only the rule differs
// between the first and the other two.
constexpr SingleByte kSingleByte[] = {
    {Codec::kcp1250, "windows-1250", true},     {Codec::kcp1251, "windows-1251", true},
    {Codec::kcp1252, "windows-1252", true},     {Codec::kcp1253, "windows-1253", true},
    {Codec::kcp1254, "windows-1254", true},     {Codec::kcp1255, "windows-1255", true},
    {Codec::kcp1256, "windows-1256", true},     {Codec::kcp1257, "windows-1257", true},
    {Codec::kiso8859_2, "ISO-8859-2", false},   {Codec::kiso8859_3, "ISO-8859-3", false},
    {Codec::kiso8859_4, "ISO-8859-4", false},   {Codec::kiso8859_5, "ISO-8859-5", false},
    {Codec::kiso8859_6, "ISO-8859-6", false},   {Codec::kiso8859_7, "ISO-8859-7", false},
    {Codec::kiso8859_8, "ISO-8859-8", false},   {Codec::kiso8859_9, "ISO-8859-9", false},
    {Codec::kiso8859_10, "ISO-8859-10", false}, {Codec::kiso8859_11, "windows-874", false},
    {Codec::kiso8859_13, "ISO-8859-13", false}, {Codec::kiso8859_14, "ISO-8859-14", false},
    {Codec::kiso8859_15, "ISO-8859-15", false}, {Codec::kiso8859_16, nullptr, false},
    {Codec::kkoi8_r, "KOI8-R", true},           {Codec::kmac_cyrillic, "x-mac-cyrillic", true},
    {Codec::kmac_roman, "macintosh", true},     {Codec::kcp866, "ibm-866", true},
    {Codec::kcp874, "windows-874", true},       {Codec::ktis_620, "windows-874", true},
};

// Built once, then read-only.
const ByteTable* byte_table(Codec codec) {
    // All tables are built together on the first call and the vector is never changed afterwards,
    // so the pointers handed out stay valid.
    static const auto tables = [] {
        std::vector<std::pair<Codec, ByteTable>> v;
        for (const auto& sb : kSingleByte) {
            v.emplace_back(sb.codec, sb.converter ? build_byte_table(sb.converter, sb.c1_rule) : iso8859_16_table());
        }
        return v;
    }();
    for (const auto& [c, t] : tables)
        if (c == codec) return &t;
    // Null means the codec is not a single-byte one from the list; the caller goes on to its UTF-8
    // path.
    return nullptr;
}

// Gives the ICU converter name, or null when the codec is not handled here. Several codecs share a
// wider relative: GB18030 extends GBK, which extends GB2312, so a page labelled gb2312 that uses
// GBK characters still decodes.
const char* multibyte_converter(Codec codec) {
    switch (codec) {
        case Codec::kgbk:
        case Codec::kgb2312:
        case Codec::kgb18030:
            return "gb18030";
        case Codec::kbig5:
        case Codec::kcp950:
        case Codec::kbig5hkscs:
            return "Big5-HKSCS";
        case Codec::kcp932:
        case Codec::kshift_jis:
            return "windows-31j";
        case Codec::keuc_jp:
            return "EUC-JP";
        case Codec::keuc_kr:
        case Codec::kcp949:
            return "windows-949";
        case Codec::kiso2022_jp:
            return "ISO-2022-JP";
        default:
            return nullptr;
    }
}

// The caller strips a byte-order mark first if it is to go; one left in the input comes out as
// U+FEFF.
std::string decode_utf16(std::string_view b, bool little) {
    std::u16string units;
    units.reserve(b.size() / 2);
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
        // lo is the first byte of the pair and hi the second, whatever the byte order. The bytes
        // 41 00 give U+0041 when little is set and U+4100 when it is not.
        units.push_back(static_cast<char16_t>(little ? (hi << 8 | lo) : (lo << 8 | hi)));
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600, and the extra step skips the second half. A surrogate
        // without its partner becomes U+FFFD below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            utf8::append(out, 0xFFFD);
        } else {
            utf8::append(out, u);
        }
    }
    // An odd last byte cannot form a unit and is shown as one U+FFFD.
    if (b.size() % 2) utf8::append(out, 0xFFFD);
    return out;
}

// Codecs that need no ICU are handled in the switch; the rest try the multibyte converters, then
// the byte tables, then UTF-8.
std::string decode_with(Codec codec, std::string_view body) {
    switch (codec) {
        case Codec::kascii: {
            std::string out;
            for (unsigned char c : body) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    utf8::append(out, 0xFFFD);
                }
            }
            return out;
        }
        case Codec::kiso8859_1: {
            std::string out;
            // Each byte is its own code point here, so 0x80 to 0x9F stay control characters; the
            // Windows reading of those bytes belongs to kcp1252.
            for (unsigned char c : body) utf8::append(out, c);
            return out;
        }
        case Codec::kutf_16:
            // A mark decides the byte order and is removed; without one the body is read as
            // little-endian.
            if (body.size() >= 2 && body[0] == '\xFF' && body[1] == '\xFE') return decode_utf16(body.substr(2), true);
            if (body.size() >= 2 && body[0] == '\xFE' && body[1] == '\xFF') return decode_utf16(body.substr(2), false);
            return decode_utf16(body, true);
        case Codec::kutf_16_le:
            // With the order given by name, a leading mark is not looked for and stays in the
            // text.
            return decode_utf16(body, true);
        case Codec::kutf_16_be:
            return decode_utf16(body, false);
        case Codec::kutf_32:
            return decode_utf32(body, ByteOrder::ByMark);
        case Codec::kutf_32_le:
            return decode_utf32(body, ByteOrder::Little);
        case Codec::kutf_32_be:
            return decode_utf32(body, ByteOrder::Big);
        default:
            break;
    }
    if (const char* conv = multibyte_converter(codec)) return decode_multibyte(conv, body);
    if (const ByteTable* table = byte_table(codec)) {
        std::string out;
        // Only a first guess at the size; characters from U+0800 on, Thai ones for instance, take
        // three bytes and make the string grow.
        out.reserve(body.size() * 2);
        for (unsigned char c : body) utf8::append(out, (*table)[c]);
        return out;
    }
    // utf-8, and the codecs without a decoder; most pages need no repair.
    if (utf8::is_valid(body)) return std::string(body);
    return utf8::lossy(body);
}

// ---- character references --------------------------------------------------------

char32_t c1_reference(std::uint64_t n) {
    // HTML reads references in this range as windows-1252 bytes: "&#150;" is 0x96, index 22, the
    // en dash U+2013. The five positions that windows-1252 leaves undefined keep their own number.
    static constexpr char32_t kTable[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    // The caller must have checked that n lies in 0x80 to 0x9F; there is no bounds check here.
    return kTable[n - 0x80];
}

// Takes the reference without its "&", as in "#65;" or "#x41", both of which give "A". The pattern
// has already ensured that there is at least one digit and that all digits fit the base.
std::string numeric_reference(std::string_view s) {
    bool hex = s.size() >= 2 && (s[1] == 'x' || s[1] == 'X');
    auto digits = s.substr(hex ? 2 : 1);
    while (!digits.empty() && digits.back() == ';') digits.remove_suffix(1);
    std::uint64_t n = 0;
    for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        // For "#x41" this runs 4, then 4 * 16 + 1 = 65. The clamp on the next line keeps the
        // product far below the 64-bit limit however many digits follow.
        n = n * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        if (n > 0x110000) n = 0x110000;  // past the last code point: U+FFFD whatever the length
    }
    // Stays empty for the control characters and noncharacters listed below, so such a reference
    // disappears from the text. The mask test catches the last two code points of every plane,
    // such as U+FFFE and U+1FFFF.
    std::string out;
    if (n == 0) {
        utf8::append(out, 0xFFFD);
    } else if (n == 0x0D) {
        out = "\r";
    } else if (n >= 0x80 && n <= 0x9F) {
        utf8::append(out, c1_reference(n));
    } else if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
        utf8::append(out, 0xFFFD);
    } else if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F) || n == 0x7F ||
               (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE) {
        // deleted
    } else {
        utf8::append(out, static_cast<char32_t>(n));
    }
    return out;
}

// s is the name without "&" and must not be empty, as the loop below starts from the character
// count less one; the pattern guarantees at least one character.
std::string named_reference(std::string_view s) {
    if (auto v = lookup_named_entity(s)) return std::string(*v);
    // Prefixes are cut at character ends, so a name with non-ASCII characters is never split
    // inside one.
    std::vector<std::size_t> ends;  // byte end of each character
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        i += utf8::next_char(s, i, cp);
        ends.push_back(i);
    }
    // The longest prefix of at least two characters, one shorter than s at most.
    for (std::size_t k = ends.size() - 1; k >= 2; --k) {
        // k counts characters and ends[k - 1] is where the k-th one ends. "notit;" is tried as
        // "notit", "noti" and then "not"; when that one is found, its character is followed by the
        // untouched rest "it;".
        auto prefix = s.substr(0, ends[k - 1]);
        if (auto v = lookup_named_entity(prefix)) return std::string(*v) + std::string(s.substr(prefix.size()));
    }
    // No entity fits, so the text is restored; the "&" has to be put back because it was part of
    // the match but not of s.
    return "&" + std::string(s);
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Null means the attribute is absent, which differs from present but empty. The pointer refers
// into attrs and is good only while that list lives unchanged. Names are compared exactly, so pass
// them in lower case.
const std::string* attribute(const Attributes& attrs, std::string_view name) {
    for (const auto& [k, v] : attrs)
        if (k == name) return &v;
    return nullptr;
}

std::vector<Attributes> collect_meta_tags(std::string_view page) {
    std::vector<Attributes> tags;
    patterns().meta_tag.each(page, [&](const Regex::Match& m) {
        tags.push_back(parse_tag_attributes(page.substr(m.start(), m.end() - m.start())));
        return true;
    });
    return tags;
}

std::optional<std::string> find_in_tags(const std::vector<Attributes>& tags, const std::vector<std::string_view>& keys) {
    // The keys form the outer loop, so their order outranks the order in the page: for
    // {"og:title", "twitter:title"} an og:title wins even if twitter:title stands earlier.
    for (auto key : keys) {
        for (const auto& tag : tags) {
            const std::string* prop = attribute(tag, "property");
            const std::string* name = attribute(tag, "name");
            // "property" is preferred and "name" used when it is missing or empty. The result is
            // lowered before the comparison, so the keys must be given in lower case.
            std::string tag_key = prop && !prop->empty() ? *prop : name ? *name : std::string();
            if (unicode_lower(tag_key) != key) continue;
            const std::string* content = attribute(tag, "content");
            // A tag without content, or with blank content, does not end the search; later tags
            // and then later keys still get their turn.
            if (!content) continue;
            auto value = utf8::trim(*content, true);
            if (!value.empty()) return std::string(value);
        }
    }
    return std::nullopt;
}

}  // namespace

// Also used by decode_with for the three UTF-32 codecs. ByMark falls back to little-endian when
// there is no mark.
std::string decode_utf32(std::string_view b, ByteOrder order) {
    bool little = order != ByteOrder::Big;
    if (order == ByteOrder::ByMark && b.size() >= 4) {
        // The explicit length is needed because the mark contains zero bytes, at which a plain
        // literal would be cut short.
        if (b.substr(0, 4) == std::string_view("\xFF\xFE\x00\x00", 4)) {
            b.remove_prefix(4);
        } else if (b.substr(0, 4) == std::string_view("\x00\x00\xFE\xFF", 4)) {
            little = false;
            b.remove_prefix(4);
        }
    }
    std::string out;
    std::size_t i = 0;
    for (; i + 4 <= b.size(); i += 4) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, and the
        // 32-bit type makes the shift by 24 well defined.
        auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + k])); };
        std::uint32_t cp = little ? (u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24) : (u(3) | u(2) << 8 | u(1) << 16 | u(0) << 24);
        // Surrogates and values past U+10FFFF are not characters and cannot be written as valid
        // UTF-8.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        utf8::append(out, cp);
    }
    // One to three bytes left over count as a single broken character.
    if (i < b.size()) utf8::append(out, 0xFFFD);
    return out;
}

std::string decode_html_bytes(std::string_view content_type, std::string_view body) {
    // The header outranks the page's own statement. "text/html; charset=GB2312" gives "gb2312",
    // then kgb2312, then the gb18030 converter.
    auto charset = patterns().content_type_charset.first_group(content_type);
    if (!charset) {
        std::string head;
        // Only the first 2048 bytes are searched. The encoding is not known yet, so bytes outside
        // ASCII are dropped and the pattern sees plain ASCII whatever the page uses.
        for (char c : body.substr(0, 2048))
            if (static_cast<unsigned char>(c) < 0x80) head += c;
        charset = patterns().head_charset.first_group(head);
    }
    // No charset at all and an unknown name both end in UTF-8.
    auto codec = lookup_charset(normalize_charset(charset.value_or("utf-8")));
    return decode_with(codec.value_or(Codec::kutf_8), body);
}

std::string html_unescape(std::string_view text) {
    // Most strings hold no reference, and this spares them the pattern run.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    return patterns().charref.replace_with(text, [&](const Regex::Match& m) {
        auto s = m.group(text, 1);
        return s.starts_with('#') ? numeric_reference(s) : named_reference(s);
    });
}

std::optional<std::string> clean_html_text(std::optional<std::string_view> text, std::size_t max_chars) {
    if (!text) return std::nullopt;
    // References are resolved before blanks are joined, so a line break written as "&#10;" is
    // folded as well.
    std::string s = patterns().space_run.replace_all(html_unescape(*text), " ");
    // Trimming comes before the cut, so leading blanks do not use up max_chars, which counts
    // characters and not bytes. cut is a view into s and is therefore copied on return.
    auto cut = utf8::take_chars(utf8::trim(s, true), max_chars);
    // Blank text counts as missing, which lets extract_page_meta fall through to its next source.
    if (cut.empty()) return std::nullopt;
    return std::string(cut);
}

// Takes the text of one tag. <meta name="description" content="A &amp; B"> gives name =
// description and content = A & B, with names lowered and values unescaped and trimmed.
std::vector<std::pair<std::string, std::string>> parse_tag_attributes(std::string_view tag) {
    Attributes out;
    patterns().tag_attribute.each(tag, [&](const Regex::Match& m) {
        std::string name = unicode_lower(m.group(tag, 1));
        std::string_view raw = m.group(tag, 2);
        // The size test leaves a value that is just one quote mark alone; size() - 2 would wrap
        // around for it.
        if (raw.size() > 1 && (raw.front() == '"' || raw.front() == '\'')) raw = raw.substr(1, raw.size() - 2);
        std::string value(utf8::trim(html_unescape(raw), true));
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
        // For a repeated attribute the last value wins, while its place in the list remains that
        // of the first.
        if (it != out.end()) {
            it->second = std::move(value);
        } else {
            out.emplace_back(std::move(name), std::move(value));
        }
        return true;
    });
    return out;
}

// Parses all meta tags on every call; code that needs several fields should collect the tags once,
// as extract_page_meta does.
std::optional<std::string> find_meta_content(std::string_view page, const std::vector<std::string_view>& keys) {
    return find_in_tags(collect_meta_tags(page), keys);
}

UrlResult<LinkPreview> extract_page_meta(std::string_view page, std::string_view page_url) {
    LinkPreview card;
    // Collected once and reused for all the fields below.
    auto tags = collect_meta_tags(page);
    card.title = clean_html_text(find_in_tags(tags, {"og:title", "twitter:title"}), 200);
    // Also reached when a meta title exists but is blank after cleaning; then the <title> element
    // is used.
    if (!card.title) {
        if (auto t = patterns().title.first_group(page)) card.title = clean_html_text(*t, 200);
    }
    card.description = clean_html_text(find_in_tags(tags, {"og:description", "twitter:description", "description"}), 500);
    card.site_name = clean_html_text(find_in_tags(tags, {"og:site_name"}), 100);

    std::optional<std::string> icon_href;
    patterns().link_tag.each(page, [&](const Regex::Match& m) {
        auto attrs = parse_tag_attributes(page.substr(m.start(), m.end() - m.start()));
        const std::string* rel = attribute(attrs, "rel");
        const std::string* href = attribute(attrs, "href");
        if (!rel || !href) return true;
        // rel is a list of words and one must be exactly "icon": "shortcut icon" qualifies,
        // "apple-touch-icon" does not.
        auto parts = utf8::split_where(unicode_lower(*rel), [](char32_t c) { return utf8::is_white_space(c, true); });
        if (std::find(parts.begin(), parts.end(), "icon") == parts.end()) return true;
        // Takes absolute http(s) addresses and those that start with "/", which includes
        // "//host/path". A link such as "favicon.png" is passed over and the search goes on.
        if (!href->starts_with("http://") && !href->starts_with("https://") && !href->starts_with("/")) return true;
        icon_href = *href;
        // The first link that passes all tests is kept, and the scan ends there.
        return false;
    });
    // Without a usable link the icon is assumed at /favicon.ico of the page's host. An error from
    // the join ends the extraction, even though the title and description were found.
    auto icon = join_url_pythonic(page_url, icon_href.value_or("/favicon.ico"));
    if (auto* e = std::get_if<UrlSplitError>(&icon)) return *e;
    card.icon = std::get<std::string>(std::move(icon));

    auto image = find_in_tags(tags, {"og:image", "og:image:secure_url", "twitter:image", "twitter:image:src"});
    // An image embedded as a data: address is left out of the card, and no other key is tried in
    // its place.
    if (image && !(image->size() > 4 && image->starts_with("data:"))) {
        auto joined = join_url_pythonic(page_url, utf8::trim(*image, true));
        if (auto* e = std::get_if<UrlSplitError>(&joined)) return *e;
        card.image = std::get<std::string>(std::move(joined));
    }

    auto split = split_url(page_url);
    if (auto* e = std::get_if<UrlSplitError>(&split)) return *e;
    // A page address that splits but has no host gives an empty domain, not an error.
    card.domain = get_url_hostname(std::get<UrlParts>(split)).value_or("");
    card.url = std::string(page_url);
    return card;
}

}  // namespace pagelark::services::fetch
