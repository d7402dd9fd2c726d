/*
 * Checks the scanners that run over note text: code removal, wiki links, note URLs, paragraph
 * splitting and word counts, plus the filter that keeps template notes out of a graph. The link
 * finders work in two steps: a find call returns matches, and a second call reads a title or
 * target from the same text and one match. Most cases are tables of input and expected output,
 * with the input printed on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

// A span of either kind becomes one space, so the spaces around it remain: two neighbours plus one
// make three. An unclosed fence runs to the end of the text, while an inline span must close on
// its own line.
TEST(StripCode, ReplacesFencesThenInlineSpans) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a ```x``` b `y` c", "a   b   c"},
        {"a ```unclosed", "a  "},
        {"`a\nb`", "`a\nb`"},
        {"x ```\ncode `y`\n``` z `q`", "x   z  "},
        {"``", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code(c.in), c.out) << c.in;
}

// Titles are trimmed, including the ideographic space (bytes E3 80 80), and a bar ends the title.
// An empty title, an inner bracket or a line break makes the text no link.
TEST(WikiLinks, TitlesAndNonLinks) {
    struct Case {
        std::string text;
        std::vector<std::string> titles;
    } cases[] = {
        {"[[Title|shown]]", {"Title"}},
        {"[[ Title ]]", {"Title"}},
        {"[[a[b]]", {}},
        {"[[]]", {}},
        {"[[x\ny]]", {}},
        {"[[一]] and [[二|2]]", {"一", "二"}},
        {"[[\xe3\x80\x80全角\xe3\x80\x80]]", {"全角"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& m : find_wiki_links(c.text)) got.emplace_back(wiki_link_title(c.text, m));
        EXPECT_EQ(got, c.titles) << c.text;
    }
}

TEST(NoteUrls, AsciiDigitsOnly) {
    std::string text = "see note://42 and note://\xd9\xa3 and note://99999999999999999999";
    auto matches = find_note_urls(text);
    // All three are found, even the two without a usable target, so callers must handle nullopt.
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(note_url_target(text, matches[0]), 42);
    EXPECT_EQ(note_url_target(text, matches[1]), std::nullopt);  // Arabic-Indic digit
    EXPECT_EQ(note_url_target(text, matches[2]), std::nullopt);  // beyond 64 bits
}

TEST(Paragraphs, BlankLinesSplit) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"a\n\nb", {"a", "b"}},
        {"a\n  \t\n\nb", {"a", "b"}},
        {"a\n\xe3\x80\x80\nb", {"a", "b"}},
        {"a\nx\nb", {"a\nx\nb"}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        auto got = split_paragraphs(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.parts) << c.text;
    }
    // With a limit of 2 the last part keeps the rest unsplit, blank lines included.
    auto capped = split_paragraphs("a\n\nb\n\nc\n\nd", 2);
    ASSERT_EQ(capped.size(), 2u);
    EXPECT_EQ(capped[1], "b\n\nc\n\nd");
}

TEST(CodeSpans, FenceAndInlineSpans) {
    std::string text = "x `a` ```b``` y";
    auto spans = code_spans(text);
    // Both patterns run over the raw text, so the fence's backticks also
    // form inline spans.
    std::vector<std::string> got;
    for (auto [b, e] : spans) got.push_back(text.substr(b, e - b));
    // Fences are listed before inline spans, so the order is not that of the text.
    EXPECT_EQ(got, (std::vector<std::string>{"```b```", "`a`", "``", "`b`", "``"}));
}

// The patterns must stay linear on the largest note bodies.
TEST(Patterns, LargeBodiesDoNotBlowUp) {
    std::string backticks(300000, '`');
    std::string open_fence = "```" + std::string(300000, 'x');
    std::string brackets;
    for (int i = 0; i < 100000; ++i) brackets += "[[a";
    std::string blank(300000, '\n');
    for (const auto* text : {&backticks, &open_fence, &brackets, &blank}) {
        (void)strip_code(*text);
        (void)find_wiki_links(*text);
        (void)split_paragraphs(*text);
        (void)count_words(*text);
    }
    EXPECT_EQ(strip_code(open_fence), " ");
    EXPECT_EQ(count_words(std::string(300000, 'a')), 1);
}

TEST(InvalidUtf8, ScansGoOn) {
    std::string text = "ab \xff\xfe 你 cd";
    EXPECT_EQ(count_words(text), 3);
}

TEST(SkipTemplateNotes, DropsTemplateCategoryOnly) {
    // Row 2's category differs from the template name by a trailing space and is kept, so names
    // are compared exactly. Row 3 has no entry in links.
    std::vector<GraphNoteRow> rows = {{1, "a", "x", std::nullopt, 0}, {2, "b", "y", true, 1}, {3, "c", {}, false, 2}};
    std::unordered_map<std::int64_t, std::vector<LinkedCategory>> links = {
        {1, {{10, "模板", "#fff"}}}, {2, {{11, "模板 ", "#000"}}}};
    auto nodes = skip_template_notes(rows, links);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, 2);
    EXPECT_TRUE(nodes[0].is_pinned);
    EXPECT_EQ(nodes[0].categories.size(), 1u);
    EXPECT_EQ(nodes[1].id, 3);
    EXPECT_TRUE(nodes[1].categories.empty());
}

}  // namespace
}  // namespace pagelark::services
