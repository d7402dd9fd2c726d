#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace pagelark {
namespace {

using namespace std::string_literals;

TEST(Utf8Cuts, LeadCharsNeverSplitASequence) {
    struct Case {
        std::string text;
        std::size_t max_chars;
        std::string lead_cut;  // take_lead_chars
        std::string cut;       // take_chars, for contrast
    };
    const Case cases[] = {
        {"", 3, "", ""},
        {"abc", 0, "", ""},
        {"abc", 2, "ab", "ab"},
        {"abc", 9, "abc", "abc"},
        {"中文字", 2, "中文", "中文"},
        {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
        // A stray continuation byte goes with the character before it.
        {"ab\x80\x80" "c", 2, "ab\x80\x80", "ab"},
        {"\x80\x80x", 1, "\x80\x80x", "\x80"},
        // A cut-off sequence counts as one character up to the next lead byte.
        {"\xE4\xB8" "ab", 2, "\xE4\xB8" "a", "\xE4\xB8"},
        {"nul\0z"s, 4, "nul\0"s, "nul\0"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::take_lead_chars(c.text, c.max_chars), c.lead_cut) << c.text << " / " << c.max_chars;
        EXPECT_EQ(utf8::take_chars(c.text, c.max_chars), c.cut) << c.text << " / " << c.max_chars;
    }
}

TEST(Utf8Ascii, VisibleAsciiAllowsTabOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"gzip, deflate\t;q=0.5", true},
        {" ~!", true},
        {"a\nb", false},
        {"a\rb", false},
        {"nul\0"s, false},
        {"\x7F", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(utf8::is_visible_ascii(text), want) << text;
}

}  // namespace
}  // namespace pagelark
