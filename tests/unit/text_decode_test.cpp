/*
 * Pins a decoder that returns its input untouched when the whole of it is valid UTF-8, and
 * otherwise re-encodes every byte as the Latin-1 character of the same number. The choice is made
 * once for the whole text, so no result mixes the two readings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text_decode.hpp"

namespace pagelark {
namespace {

using namespace std::string_literals;

TEST(DecodeUtf8OrLatin1, ValidUtf8IsKeptAsIs) {
    const std::string cases[] = {
        "",
        "plain ascii",
        "张三 café",
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
        "nul\0inside"s,
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_or_latin1(c), c);
}

TEST(DecodeUtf8OrLatin1, AnythingElseIsReadAsLatin1) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"caf\xE9", "caf\xC3\xA9"},                          // é in Latin-1
        {"\xFF\x80", "\xC3\xBF\xC2\x80"},
        {"\xC3", "\xC3\x83"},                                // cut-off sequence
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                    // overlong "/"
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},        // UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
        // One bad byte turns the whole text into Latin-1, valid parts included.
        {"\xE5\xBC\xA0\xFF", "\xC3\xA5\xC2\xBC\xC2\xA0\xC3\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_or_latin1(c.bytes), c.text);
}

TEST(DecodeUtf8OrLatin1, EveryByteMapsToItsCodePoint) {
    std::string all;
    // 0x80 right after 0x7F is a stray continuation byte, so this string takes the Latin-1 path.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string text = decode_utf8_or_latin1(all);
    // Bytes below 0x80 stay single and the other 128 become two bytes each: 128 + 256 = 384.
    EXPECT_EQ(text.size(), 128u + 2 * 128u);
    EXPECT_EQ(text.substr(0, 128), all.substr(0, 128));
    EXPECT_EQ(text.substr(128, 2), "\xC2\x80");
    EXPECT_EQ(text.substr(text.size() - 2), "\xC3\xBF");
}

}  // namespace
}  // namespace pagelark
