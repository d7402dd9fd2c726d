/*
 * Checks three text helpers against literal inputs and outputs: the plain excerpt of a Markdown
 * text, the display name of a sharer and the parsing of a points setting. The long inputs also
 * exercise the excerpt's cut and its handling of unclosed brackets.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/templates/templates.hpp"

namespace pagelark::services {
namespace {

TEST(MarkdownExcerpt, Steps) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"# Title\n\nSee [docs](page.md) and `code`", "Title See docs and code"},
        {"snake_case", "snake case"},
        {"## Head\n**bold** `tick` [link](x) ![img](y.png)", "Head bold tick link"},
        {"a ```code\nblock``` b", "a b"},
        {"a ``` b", "a ` b"},  // an unclosed fence stays; its first two backticks pair up
        {"[a] [b](c)", "[a] b"},
        {"![x](y) [z](w)", "z"},
        {"  plain\t text\n", "plain text"},
        {"", ""},
    };
    // Links keep their text and images vanish whole, so "![x](y) [z](w)" gives "z"; runs of white
    // space become one space.
    for (const auto& c : cases) EXPECT_EQ(markdown_excerpt(c.in), c.out) << c.in;
    EXPECT_EQ(markdown_excerpt(std::nullopt), "");
    EXPECT_EQ(markdown_excerpt(std::string(120, 'x')), std::string(120, 'x'));
    // 120 characters pass unchanged; the 121st brings the cut and the ellipsis.
    EXPECT_EQ(markdown_excerpt(std::string(121, 'x')), std::string(120, 'x') + "…");
    std::string long_cjk;
    for (int i = 0; i < 300; ++i) long_cjk += "字";
    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 120 of
    // them are 360 bytes.
    EXPECT_EQ(markdown_excerpt(long_cjk), long_cjk.substr(0, 360) + "…");
    // White space at the cut is trimmed before the ellipsis.
    EXPECT_EQ(markdown_excerpt(std::string(119, 'x') + " yy"), std::string(119, 'x') + "…");
}

TEST(MarkdownExcerpt, LongRunsOfBrackets) {
    // One megabyte of "[" (and of "![") without a closing bracket is read once.
    std::string brackets(1 << 20, '[');
    EXPECT_EQ(markdown_excerpt(brackets), std::string(120, '[') + "…");
    std::string images;
    for (int i = 0; i < (1 << 19); ++i) images += "![";
    EXPECT_EQ(markdown_excerpt(images).size(), std::string(120, '!').size() + std::string("…").size());
    std::string unclosed = std::string(1 << 19, '[') + "]" + std::string(1 << 19, '(');
    EXPECT_EQ(markdown_excerpt(unclosed), std::string(120, '[') + "…");
}

TEST(SharerName, Masking) {
    // Eleven characters keep the first three and last four around four stars; ten, below, stay
    // whole.
    EXPECT_EQ(sharer_display_name(std::string(""), std::string("13812345678")), "138****5678");
    EXPECT_EQ(sharer_display_name(std::nullopt, std::string("abcdefghijk")), "abc****hijk");
    EXPECT_EQ(sharer_display_name(std::nullopt, std::string("abcdefghij")), "abcdefghij");
    // A name that is not empty wins and keeps its outer spaces.
    EXPECT_EQ(sharer_display_name(std::string(" 昵称 "), std::string("x")), " 昵称 ");
    EXPECT_EQ(sharer_display_name(std::nullopt, std::nullopt), "用户");
}

TEST(FeaturedPoints, Setting) {
    struct Case {
        const char* in;
        std::int64_t out;
    } cases[] = {{nullptr, 20}, {" 35 ", 35}, {"+7", 7}, {"-3", -3}, {"abc", 20}, {"", 20}, {"+", 20},
                 {"99999999999999999999", 20}, {"1 2", 20}};
    // 20 is the fallback for unset, malformed or overflowing text, while a sign and outer spaces
    // are accepted. A null pointer must not be streamed, hence "unset".
    for (const auto& c : cases) EXPECT_EQ(parse_featured_points(c.in), c.out) << (c.in ? c.in : "unset");
}

}  // namespace
}  // namespace pagelark::services
