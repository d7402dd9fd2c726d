/*
 * Checks how raw bytes become UTF-8 text before XML parsing. The encoding may come from a byte
 * order mark, a declared label or the byte pattern of the first characters, and the cases show
 * which one wins. The later tests cover decoding by an explicit label, removal of control bytes,
 * and the whole path from bytes to a parsed tree.
 */
#include "core/xml_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace pagelark::xml;

namespace {

std::string utf16(const std::u16string& s, bool little) {
    std::string out;
    for (char16_t c : s) {
        // Splits each code unit without adding a mark: U+4E2D gives 2D 4E in little-endian order
        // and 4E 2D in big-endian order.
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

std::string decoded(const std::string& bytes) { return decode_xml_bytes(bytes).value_or("<fails>"); }

}  // namespace

TEST(XmlTextDecoding, MarksDeclarationsAndPatterns) {
    const std::string gbk_zhong = "\xD6\xD0";  // 中
    // A declared GBK label beats a UTF-8 mark, and the declaration itself stays in the decoded
    // text. The label latin1 is read as windows-1252, so byte 80 becomes the euro sign. The ASCII
    // row declaring UTF-16 has 29 bytes, which leaves half a code unit over. The surrogate row
    // passes a length because its string starts with a zero byte.
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>", "<a>\xC3\xA9</a>"},
        {"UTF-16LE mark", "\xFF\xFE" + utf16(u"<a>中</a>", true), "<a>中</a>"},
        {"UTF-16BE mark", "\xFE\xFF" + utf16(u"<a/>", false), "<a/>"},
        {"GBK after a UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?><a>" + gbk_zhong + "</a>",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><a>中</a>"},
        {"single-quoted label", "<?xml version='1.0' encoding = 'gb2312' ?><a>" + gbk_zhong + "</a>",
         "<?xml version='1.0' encoding = 'gb2312' ?><a>中</a>"},
        {"windows-1252 by a latin1 label", "<?xml encoding=\"latin1\"?><a>\x80\xE9\x81</a>",
         "<?xml encoding=\"latin1\"?><a>\xE2\x82\xAC\xC3\xA9\xC2\x81</a>"},
        {"Shift_JIS", "<?xml encoding=\"shift_jis\"?>\x82\xA0", "<?xml encoding=\"shift_jis\"?>\xE3\x81\x82"},
        {"Big5", "<?xml encoding=\"big5\"?>\xA4\xA4", "<?xml encoding=\"big5\"?>\xE4\xB8\xAD"},
        {"x-user-defined", "<?xml encoding=\"x-user-defined\"?>\x80", "<?xml encoding=\"x-user-defined\"?>\xEF\x9E\x80"},
        {"unknown label", "<?xml encoding=\"klingon\"?><a/>", "<fails>"},
        {"replacement", "<?xml encoding=\"iso-2022-kr\"?><a/>", "<fails>"},
        {"malformed GBK", "<?xml encoding=\"gbk\"?><a>\x81</a>", "<fails>"},
        // The declaration is looked for only in the ASCII head of at most 256 bytes.
        {"label past 256 bytes", "<?xml version=\"1.0\"" + std::string(250, ' ') + " encoding=\"klingon\"?><a/>",
         "<?xml version=\"1.0\"" + std::string(250, ' ') + " encoding=\"klingon\"?><a/>"},
        {"label after a non-ASCII byte", "<?xml \xC3\xA9 encoding=\"klingon\"?><a/>",
         "<?xml \xC3\xA9 encoding=\"klingon\"?><a/>"},
        {"UTF-16LE by pattern", utf16(u"<a>中</a>", true), "<a>中</a>"},
        {"UTF-16BE by pattern", utf16(u"<a/>", false), "<a/>"},
        // ASCII declaring UTF-16 is read as big-endian UTF-16: an odd length fails.
        {"ASCII declaring UTF-16", "<?xml encoding=\"utf-16\"?><a/>", "<fails>"},
        {"invalid UTF-8", "<a>\xFF</a>", "<fails>"},
        {"FEFF kept inside UTF-16", "\xFF\xFE" + utf16(u"\uFEFF<a>\uFEFF</a>", true), "<a>\xEF\xBB\xBF</a>"},
        {"unpaired surrogate", "\xFF\xFE" + utf16(u"<a>", true) + std::string("\x00\xD8", 2), "<fails>"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes), c.text) << c.name;

    // Eight bytes pair up evenly, so decoding succeeds, but it yields four non-ASCII characters
    // without any markup. The failure therefore shows up in the reader, not in the decoder.
    auto ascii_utf16 = decode_with_label("UTF-16", "<a></a>!");
    ASSERT_TRUE(ascii_utf16);
    EXPECT_FALSE(read_xml_document(*ascii_utf16));
    EXPECT_EQ(decode_with_label(" UTF-8\t", "x"), "x");
    // Empty input decodes to empty text even under the label that fails for real content in the
    // table above.
    EXPECT_EQ(decode_with_label("replacement", ""), "");
}

TEST(XmlTextDecoding, ControlBytesAndWholeFiles) {
    std::string all;
    // Covers bytes 00 to 20. Of these, tab, newline, carriage return and space survive, and so
    // does 7F, added separately.
    for (int b = 0; b < 0x21; ++b) all += static_cast<char>(b);
    all += "\x7F";
    EXPECT_EQ(strip_control_bytes(all), std::string("\t\n\r \x7F"));
    EXPECT_EQ(strip_control_bytes(std::string("\x01\x02", 2)), "");
    EXPECT_EQ(strip_control_bytes(""), "");

    // Runs mark, label, decoding and parsing in one go; the text would differ if the mark were
    // trusted over the declaration.
    auto root = parse_xml_bytes("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?><a>\xD6\xD0</a>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->text, "中");
    EXPECT_FALSE(parse_xml_bytes("<?xml encoding=\"nope\"?><a/>"));
}
