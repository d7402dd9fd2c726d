#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regex.hpp"

namespace pagelark {
namespace {

std::vector<std::string> all_matches(const Regex& re, std::string_view text) {
    std::vector<std::string> out;
    re.each(text, [&](const Regex::Match& m) {
        out.emplace_back(m.group(text, 0));
        return true;
    });
    return out;
}

TEST(Regex, WalksMatchesAndReplaces) {
    // Empty matches step one character on, never into a UTF-8 sequence.
    EXPECT_EQ(all_matches(Regex("x*"), "a中x"), (std::vector<std::string>{"", "", "x", ""}));
    EXPECT_EQ(all_matches(Regex(R"(\d+)"), "a1b22c٣"), (std::vector<std::string>{"1", "22", "٣"}));
    // Invalid UTF-8 in the text does not fail the walk.
    EXPECT_EQ(all_matches(Regex("b"), "a\xff" "b"), (std::vector<std::string>{"b"}));

    Regex link(R"(\[([^\]]*)\]\(([^)]*)\))");
    EXPECT_EQ(link.replace_all("see [a](u) and [b](v)", "$1"), "see a and b");
    EXPECT_EQ(link.replace_with("[a](u)", [](const Regex::Match&) { return std::string("$1"); }), "$1");
    EXPECT_EQ(Regex("a").replace_all("banana", literal_replacement("$1")), "b$1n$1n$1");
    std::vector<std::string> groups;
    ASSERT_TRUE(link.first("x [t](u) [v](w)", groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"[t](u)", "t", "u"}));
    EXPECT_EQ(link.first_group("x [t](u) [v](w)"), "t");
    EXPECT_EQ(link.first_group("x [t](u) [v](w)", 2), "u");
    EXPECT_EQ(link.first_group("no link"), std::nullopt);
    // An unset group of the first match is empty; later matches are not looked at.
    EXPECT_EQ(Regex("(a)?b").first_group("b ab"), "");
    EXPECT_EQ(link.capture_count(), 2u);
    EXPECT_EQ(Regex("(?<year>\\d{4})").group_number("year"), 1u);
    EXPECT_EQ(Regex("(?<year>\\d{4})").group_number("month"), std::nullopt);
}

TEST(Regex, BytesAndLiteralsByOption) {
    // On bytes "." takes one byte, an empty match steps one byte on, and a
    // text that is not UTF-8 still matches.
    EXPECT_EQ(all_matches(Regex("中.", {.utf = false}), "中文"), (std::vector<std::string>{"中\xe6"}));
    EXPECT_EQ(all_matches(Regex("x*", {.utf = false}), "\xe4\xb8x").size(), 4u);
    EXPECT_EQ(all_matches(Regex("/u/[a-z]+", {.utf = false}), "\xff/u/ab\xfe"), (std::vector<std::string>{"/u/ab"}));
    // A literal has no special characters; caseless folds beyond ASCII too.
    EXPECT_EQ(all_matches(Regex("a.(b", {.literal = true}), "a.(b axb"), (std::vector<std::string>{"a.(b"}));
    EXPECT_EQ(all_matches(Regex("äb", {.literal = true, .caseless = true}), "ÄB äb ab"),
              (std::vector<std::string>{"ÄB", "äb"}));
    EXPECT_EQ(Regex::compile("\xff", {.literal = true}), nullptr) << "a UTF-8 pattern must be UTF-8";
}

TEST(Regex, OptionsDecideDollarAndLimits) {
    EXPECT_FALSE(Regex("^a$").matches("a\n")) << "$ is the very end by default";
    EXPECT_TRUE(Regex("^a$", {.dollar_end_only = false}).matches("a\n"));

    EXPECT_EQ(Regex::compile("("), nullptr);
    EXPECT_THROW(Regex("("), std::logic_error);

    std::vector<std::string> groups;
    // A pattern that backtracks without end stops at its limit: Error, and
    // a replacement leaves the text as it was.
    const std::string text = std::string(28, 'a') + "!";
    auto limited = Regex::compile("(a|a?)+$", {.match_limit = 10'000, .jit_stack_max = 64 * 1024});
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->each(text, [](const Regex::Match&) { return true; }), Regex::Outcome::Error);
    EXPECT_EQ(limited->replace_with(text, [](const Regex::Match&) { return std::string("-"); }), text);
    EXPECT_EQ(Regex("a+").each(text, [](const Regex::Match&) { return false; }), Regex::Outcome::Stopped);

    // A match deeper than PCRE2's own JIT stack runs when the options allow a
    // larger stack (walks and replace_all alike), and is an Error otherwise.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "ab";
    deep += 'c';
    Regex roomy("(a|b)+c", {.match_limit = 10'000'000, .jit_stack_max = 1024 * 1024});
    ASSERT_TRUE(roomy.first(deep, groups));
    EXPECT_EQ(groups[0], deep);
    EXPECT_EQ(roomy.replace_all(deep, "x"), "x");
    EXPECT_EQ(roomy.replace_with(deep, [](const Regex::Match&) { return std::string("y"); }), "y");
    Regex cramped("(a|b)+c", {.match_limit = 10'000'000});
    EXPECT_EQ(cramped.each(deep, [](const Regex::Match&) { return true; }), Regex::Outcome::Error);

    // The hook before each attempt can end a walk.
    int attempts = 0;
    EXPECT_THROW(Regex("a").each(
                     "aaaa", [](const Regex::Match&) { return true; },
                     [&] {
                         if (++attempts == 3) throw std::runtime_error("budget");
                     }),
                 std::runtime_error);
    EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace pagelark
