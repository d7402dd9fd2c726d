#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

TEST(Utf8Pieces, SplitKeepsEmptiesAndWalksDropTheLastEmpty) {
    using Views = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Views split;   // split(text, ',')
        Views walked;  // cut_piece while text is left, trimmed of blanks
    };
    const Case cases[] = {
        {"", {""}, {}},
        {"a", {"a"}, {"a"}},
        {"a,b", {"a", "b"}, {"a", "b"}},
        {" gzip ;q=1,\tbr ", {" gzip ;q=1", "\tbr "}, {"gzip ;q=1", "br"}},
        {"a,,b,", {"a", "", "b", ""}, {"a", "", "b"}},
        {",", {"", ""}, {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::split(c.text, ','), c.split) << c.text;
        Views walked;
        for (std::string_view rest = c.text; !rest.empty();)
            walked.push_back(utf8::trim_blanks(utf8::cut_piece(rest, ',')));
        EXPECT_EQ(walked, c.walked) << c.text;
    }
    // Only spaces and tabs are blanks.
    EXPECT_EQ(utf8::trim_blanks("\t x\r\n \t"), "x\r\n");
}

TEST(Utf8Pieces, SplitWhereDropsEmptyRuns) {
    auto white = [](char32_t c) { return utf8::is_white_space(c, true); };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(utf8::split_where("", white), Texts{});
    EXPECT_EQ(utf8::split_where(" \u3000shortcut\x1Ficon\u00A0 ", white), (Texts{"shortcut", "icon"}));
    // An invalid byte is a character of its own, never a separator.
    EXPECT_EQ(utf8::split_where("a\xFF,b,", [](char32_t c) { return c == U','; }), (Texts{"a\xFF", "b"}));
}

}  // namespace
}  // namespace pagelark
