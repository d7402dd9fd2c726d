/*
 * Tests splitting a note into chapters and merging notes into one text. Splitting relies on the
 * heading outline: scan_heading_outline finds the headings and plan_split_chapters cuts at those
 * of one level. Merging relies on footnote extraction, reference collection and the series lines,
 * and build_merge_document brings these together with a report of what it renamed. Small helpers
 * flatten the results into strings so that the tables stay readable. A random test holds the
 * hand-written scanners to the regular expressions they replace, and the last test covers reading
 * and writing the JSON properties.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/record_writer.hpp"
#include "core/regex.hpp"
#include "error.hpp"
#include "services/split_merge/markdown_text.hpp"
#include "services/split_merge/split_json.hpp"

namespace pagelark::services::split_merge {
namespace {

// Each heading becomes index:level:line:title with a closing semicolon; index and line both start
// at 0.
std::string outline_text(const std::string& text) {
    std::string out;
    for (const auto& h : scan_heading_outline(text))
        out += std::to_string(h.index) + ":" + std::to_string(h.level) + ":" + std::to_string(h.line) + ":" + h.title +
               ";";
    return out;
}

TEST(HeadingOutline, Table) {
    struct Case {
        std::string text, outline;
    } cases[] = {
        {"", ""},
        {"# \n", "0:1:0:未命名标题;"},
        {"#", ""},
        {"#Tag\n####### x", ""},
        {"## **Bold** [link](u) ![pic](p.png) ##", "0:2:0:Bold link pic;"},
        {"# A &amp;lt; B", "0:1:0:A < B;"},
        {"# snake_case", "0:1:0:snakecase;"},
        {"# C#", "0:1:0:C#;"},
        {"#\u3000全角空格", "0:1:0:全角空格;"},
        {"    # indented four", ""},
        {"   # three spaces", "0:1:0:three spaces;"},
        {"# [![logo](a.png)](page)", "0:1:0:logo;"},
        {"~~~\n```\n# in code\n~~~~\n# out", "0:1:4:out;"},
        {"```\n# not a heading\n```\n# Heading", "0:1:3:Heading;"},
        {"````\n# x\n``` js\n# y", "0:1:3:y;"},
        {"Title\n===", "0:1:0:Title;"},
        {"Title\n-", "0:2:0:Title;"},
        {"one\ntwo\n---", "0:2:1:two;"},
        {"- item\n---\n> quote\n===", ""},
        {"1. item\n---", ""},
        {"trailing text line", ""},
        {"***\n===", "0:1:0:未命名标题;"},
        {"a\r\n===\r\n## b\r\n", "0:1:0:a;1:2:2:b;"},
    };
    for (const auto& c : cases) EXPECT_EQ(outline_text(c.text), c.outline) << c.text;
}

TEST(TrimBlankLines, KeepsInnerBlanks) {
    EXPECT_EQ(trim_blank_lines({"", "  ", "a", "", "b", " "}), (Lines{"a", "", "b"}));
    EXPECT_TRUE(trim_blank_lines({"", " "}).empty());
    // A final line break yields a last empty line, which lets a split and rejoined text keep its
    // ending.
    EXPECT_EQ(split_note_lines("a\nb\n"), (Lines{"a", "b", ""}));
    // "\r\n" is one break, but a lone "\r" is ordinary text within a line.
    EXPECT_EQ(split_note_lines("a\r\nb\rc"), (Lines{"a", "b\rc"}));
}

// Written as [preamble] and then level:title{lines} for each chapter, with a bar between lines.
std::string plan_text(const SplitPlan& p) {
    std::string out = "[" + join_lines(p.preamble, "|") + "]";
    for (const auto& c : p.chapters) out += " " + std::to_string(c.level) + ":" + c.title + "{" + join_lines(c.lines, "|") + "}";
    return out;
}

// The skip list names headings by position from 0: {1} leaves B uncut, so its heading line becomes
// text of chapter A. Positions that do not exist, like -1 and 7, are ignored. Headings of another
// level and those inside code stay in the text, and an underlined heading takes its underline out
// of the body too.
TEST(PlanSplitChapters, Table) {
    struct Case {
        std::string text;
        std::int64_t level;
        std::vector<std::int64_t> skip;
        std::string plan;
    } cases[] = {
        {"intro\n## A\na1\n## B\nb1", 2, {}, "[intro] 2:A{a1} 2:B{b1}"},
        {"intro\n## A\na1\n## B\nb1", 2, {1}, "[intro] 2:A{a1|## B|b1}"},
        {"intro\n## A\na1\n## B\nb1", 2, {-1, 7}, "[intro] 2:A{a1} 2:B{b1}"},
        {"## A\n## A\n", 2, {}, "[] 2:A{} 2:A{}"},
        {"x\nPart\n---\nbody\n# top\n### deep", 2, {}, "[x] 2:Part{body|# top|### deep}"},
        {"# T\n```\n## code\n```\n## real", 2, {}, "[# T|```|## code|```] 2:real{}"},
        {"## A\r\na\r\n", 2, {}, "[] 2:A{a|}"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_text(plan_split_chapters(c.text, c.level, c.skip)), c.plan) << c.text;

    std::string long_title(250, 'x');
    // Titles are cut to 200 characters, here from 250.
    EXPECT_EQ(plan_split_chapters("# " + long_title, 1, {}).chapters[0].title, std::string(200, 'x'));
}

TEST(PlanSplitChapters, Refusals) {
    // Gives the status and message of a refusal, or "accepted", so that both outcomes compare as
    // text.
    auto message = [](const std::string& text, std::int64_t level) {
        try {
            plan_split_chapters(text, level, {});
        } catch (const AppError& e) {
            return std::to_string(static_cast<int>(e.status())) + " " + app_error_to_string(e);
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message("## a\n## b", 3), "409 正文里没有找到 3 级章节标题，无法拆分（可换其它标题层级试试）");
    std::string many;
    // Makes exactly 200 chapters, the largest number accepted; the line appended in the last check
    // is the 201st.
    for (int i = 0; i < 200; ++i) many += "# c" + std::to_string(i) + "\n";
    EXPECT_EQ(message(many, 1), "accepted");
    EXPECT_EQ(message(many + "# last", 1), "409 切出的章节数（201）超过上限 200");
}

// The definitions come first in their kept order, then one blank, then the remaining lines. That
// is why a result without definitions starts with a blank.
std::string extract_text(const Lines& lines) {
    auto e = extract_footnotes(lines);
    std::string out;
    for (const auto& [l, t] : e.definitions) out += l + "=" + t + ";";
    return out + " " + join_lines(e.lines, "|");
}

// The first definition of a label wins, except within one footnotes block, where a later one
// replaces the text but keeps the place. A footnotes block without definitions stays as prose, and
// other code blocks are not searched. In what remains, runs of blank lines shrink to one, inside
// fences too, and blank lines at both ends go. An unclosed block runs to the end.
TEST(ExtractFootnotes, Table) {
    struct Case {
        Lines lines;
        std::string result;
    } cases[] = {
        {{"a[^1]", "[^1]: first", "[^1]: second"}, "1=first; a[^1]"},
        {{"x", "```footnotes", "[^a]: x", "[^a]: y", "[^b]: z", "```", "y"}, "a=y;b=z; x|y"},
        {{"```footnotes", "just prose", "```"}, " ```footnotes|just prose|```"},
        {{"```", "[^x]: y", "```"}, " ```|[^x]: y|```"},
        {{"", "a", "", "", "", "b", "```", "", "", "```", "", ""}, " a||b|```||```"},
        {{"~~~footnotes", "[^k]:   spaced  ", "```", "[^m]: inside"}, "k=spaced;m=inside; "},
        {{"[^1]: early", "```footnotes", "[^1]: late", "```"}, "1=early; "},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_text(c.lines), c.result) << join_lines(c.lines, "|");
}

TEST(FootnoteBlocks, ReferencesAndAppendedBlock) {
    Lines body{"see [^a] and [^b]", "```", "[^c]", "```", "`[^d]` again [^a]"};
    // Labels come in the order of first use and without repeats. A fenced block hides its
    // references, but inline code does not, which is why d is listed.
    EXPECT_EQ(collect_footnote_refs(body), (std::vector<std::string>{"a", "b", "d"}));
    FootnoteDefs defs{{"b", "bee"}, {"z", "unused"}};
    // Label a has no definition and z was not asked for, so the block holds b alone. The trailing
    // blank lines shrink to the single one before the block.
    EXPECT_EQ(join_lines(append_footnotes_block({"text", "", ""}, defs, {"a", "b"}), "|"),
              "text||```footnotes|[^b]: bee|```");
    // With nothing to append, the lines come back untouched, trailing blank included.
    EXPECT_EQ(append_footnotes_block({"text", ""}, defs, {"a"}), (Lines{"text", ""}));
}

TEST(SeriesLines, NavigationAndStripping) {
    EXPECT_EQ(build_series_nav_line(NoteId{7}, std::nullopt, std::nullopt), "> 📚 系列：[📚 目录](note://7)");
    EXPECT_EQ(build_series_nav_line(NoteId{7}, NoteId{3}, NoteId{9}),
              "> 📚 系列：[← 上一章](note://3) ｜ [📚 目录](note://7) ｜ [下一章 →](note://9)");
    // Blanks before the quote sign are allowed, but the blank after it is required, so the second
    // line stays. The note about a finished split is a marker too, which makes two removed lines.
    auto s = strip_series_marker_lines(
        {"   > 📚 系列：[x](y)", ">📚 系列：", "> 📚 本文已拆分为系列（12 章），原全文……", "keep"});
    EXPECT_EQ(s.removed, 2u);
    EXPECT_EQ(s.lines, (Lines{">📚 系列：", "keep"}));
}

MergeDocument merge(std::vector<MergeSource> notes, MergeOptions o = {}) { return build_merge_document(notes, o); }

TEST(MergeDocument, FootnoteRenumbering) {
    // All three notes use label 1. The first keeps it, and the others take the lowest free suffix
    // from 2 up: 1-2, then 1-3. The reference inside the code block must not be renamed.
    std::string a = "A[^1]\n\n[^1]: from a", b = "B[^1]\n```\n[^1] in code\n```\n[^1]: from b";
    auto doc = merge({{1, "a", a, std::nullopt}, {2, "b", b, std::nullopt}, {3, "c", "C[^1]\n[^1]: c", std::nullopt}});
    EXPECT_EQ(doc.text,
              "# a\n\nA[^1]\n\n---\n\n# b\n\nB[^1-2]\n```\n[^1] in code\n```\n\n---\n\n# c\n\nC[^1-3]\n\n"
              "```footnotes\n[^1]: from a\n[^1-2]: from b\n[^1-3]: c\n```");
    EXPECT_EQ(record_text<record_style::py>(doc.report),
              R"({"chapters":3,"footnotes_renamed":[{"note_id":2,"from":"1","to":"1-2"},)"
              R"({"note_id":3,"from":"1","to":"1-3"}],"headings_renamed":[],"nav_lines_removed":0,"footnote_count":3})");

    // Without renumbering, equal labels fall together: the first definition stays, and both
    // references lead to it.
    auto plain = merge({{1, "a", a, std::nullopt}, {2, "b", "B[^1]\n[^1]: from b", std::nullopt}},
                       {.insert_titles = false, .renumber_footnotes = false});
    EXPECT_EQ(plain.text, "A[^1]\n\n---\n\nB[^1]\n\n```footnotes\n[^1]: from a\n```");

    // An earlier rename took 1-2; a later definition of 1-2 gets 1-2-2, and a
    // reference-only label is renamed without a record.
    auto chain = merge({{1, "a", "[^1]: x", std::nullopt},
                        {2, "b", "[^1]: y", std::nullopt},
                        {3, "c", "[^1-2]: z\nref [^1]", std::nullopt}},
                       {.insert_titles = false});
    EXPECT_EQ(chain.text, "\n\n---\n\n\n\n---\n\nref [^1-3]\n\n```footnotes\n[^1]: x\n[^1-2]: y\n[^1-2-2]: z\n```");
    EXPECT_EQ(record_text<record_style::py>(chain.report.footnotes_renamed),
              R"([{"note_id":2,"from":"1","to":"1-2"},{"note_id":3,"from":"1-2","to":"1-2-2"}])");
}

TEST(MergeDocument, HeadingsTitlesAndSeriesLines) {
    // The heading repeated in the second and third note gets a number, while its copy inside the
    // code block stays. The third heading is rewritten without its extra blanks and closing
    // hashes. Only the third note gets a title line, because the other two open with a heading
    // once the series line is gone.
    auto doc = merge({{1, "one", "## 背景\ntext", std::nullopt},
                      {2, "two", "> 📚 系列：[📚 目录](note://1)\n\n## 背景\n```\n## 背景\n```", std::nullopt},
                      {3, "three", "intro\n###   背景 ##", std::nullopt}});
    EXPECT_EQ(doc.text,
              "## 背景\ntext\n\n---\n\n## 背景（2）\n```\n## 背景\n```\n\n---\n\n# three\n\nintro\n### 背景（3）");
    EXPECT_EQ(record_text<record_style::py>(doc.report),
              R"({"chapters":3,"footnotes_renamed":[],"headings_renamed":[{"note_id":2,"from":"背景","to":"背景（2）"},)"
              R"({"note_id":3,"from":"背景","to":"背景（3）"}],"nav_lines_removed":1,"footnote_count":0})");

    // The inserted title takes its level from split.level in the note's properties. Numeric
    // strings count, 100 is held at 64, and 0, null or properties that are not an object fall back
    // to 1.
    struct Case {
        std::optional<std::string> properties;
        std::string first_line;
    } levels[] = {
        {std::nullopt, "# T"},
        {R"({"split": {"level": 3}})", "### T"},
        {R"({"split": {"level": "2"}})", "## T"},
        {R"({"split": {"level": 100}})", std::string(64, '#') + " T"},
        {R"({"split": {"level": 0}})", "# T"},
        {R"({"split": {"level": -2}})", " T"},
        {R"({"split": {"level": null}})", "# T"},
        {"[1]", "# T"},
    };
    for (const auto& c : levels) {
        std::optional<std::string_view> props;
        // A view into the table's string, which outlives the merge call.
        if (c.properties) props = *c.properties;
        auto d = merge({{1, "T", "", props}, {2, "U", "# has heading", std::nullopt}});
        // The title leaves one line break before the empty body, and the separator adds two more,
        // hence three before the dashes.
        EXPECT_EQ(d.text, c.first_line + "\n\n\n---\n\n# has heading") << c.properties.value_or("none");
    }
    EXPECT_EQ(merge({{1, "a", "", std::nullopt}, {2, "b", "", std::nullopt}}, {.insert_titles = false}).text,
              "\n\n---\n\n");
}

// The hand scanners must give the leftmost matches that the patterns give.
TEST(HandScanners, AgreeWithThePatterns) {
    Regex heading("^ {0,3}(#{1,6})\\s+(.*?)\\s*$");
    Regex closing("\\s+#+\\s*$");
    Regex image("!\\[([^\\]]*)\\]\\([^)]*\\)");
    Regex link("\\[([^\\]]*)\\]\\([^)]*\\)");
    // Unicode blanks are mixed in to test that the scanners and the patterns agree on what white
    // space is; U+200B looks like a blank but is not one.
    const std::vector<std::string> alphabet = {" ", "#", "a", "!", "[", "]", "(", ")", "\t", "\r",
                                               "\u3000", "\u00a0", "\u0085", "\u2003", "\u200b", "é", "x"};
    // The fixed seed repeats the same strings from run to run, so a failure can be reproduced.
    std::mt19937 rng(20261226);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(0, 12);
    std::size_t headings = 0, closings = 0, links = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        for (std::size_t i = 0, n = len(rng); i < n; ++i) s += alphabet[pick(rng)];

        std::optional<std::pair<std::size_t, std::string>> want_heading;
        // Returning false stops after the first match, which is the one the scanner has to find.
        heading.each(s, [&](const Regex::Match& m) {
            want_heading.emplace(m.group(s, 1).size(), std::string(m.group(s, 2)));
            return false;
        });
        auto got = match_atx_heading(s);
        headings += got.has_value();
        // Must be an ASSERT: the block below reads want_heading on the strength of got alone.
        ASSERT_EQ(got.has_value(), want_heading.has_value()) << s;
        if (got) {
            EXPECT_EQ(got->hashes, want_heading->first) << s;
            EXPECT_EQ(got->text, want_heading->second) << s;
        }

        // npos stands for no match, as in the scanner's own answer.
        std::size_t want_closing = std::string::npos;
        closing.each(s, [&](const Regex::Match& m) {
            want_closing = m.start();
            return false;
        });
        EXPECT_EQ(closing_hashes_start(s), want_closing) << s;
        closings += want_closing != std::string::npos;

        // Links and images run over whole texts: brackets weigh more there.
        static const std::vector<std::string> brackets = {"[", "]", "(", ")", "!", "a", "\n", "é"};
        std::uniform_int_distribution<std::size_t> pick_bracket(0, brackets.size() - 1);
        std::string t;
        for (std::size_t i = 0, n = len(rng); i < n; ++i) t += brackets[pick_bracket(rng)];
        for (bool bang : {true, false}) {
            std::vector<std::size_t> want;
            (bang ? image : link).each(t, [&](const Regex::Match& m) {
                // Keeps four offsets for each match: its start and end, then those of the label in
                // group 1. Returning true goes on to the next match, so the flat lists compare
                // number and order as well.
                want.insert(want.end(), {m.start(), m.end(), m.ov[2], m.ov[3]});
                return true;
            });
            std::vector<std::size_t> have;
            for (const auto& m : find_bracket_links(t, bang))
                have.insert(have.end(), {m.start, m.end, m.label_start, m.label_end});
            EXPECT_EQ(have, want) << t << (bang ? " image" : " link");
            links += want.size();
        }
    }
    // The strings are short enough to hit every pattern often.
    EXPECT_GT(headings, 100u);
    EXPECT_GT(closings, 100u);
    EXPECT_GT(links, 100u);
}

// Strings may carry blanks and a sign, but nothing else beside the digits. Fractions are cut
// toward zero, so -3.7 gives -3. A number outside the 64-bit range gives no value instead of the
// nearest limit.
TEST(SplitJson, IntegersAndProperties) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> value;
    } cases[] = {
        {R"(" +12 ")", 12}, {R"("12a")", std::nullopt}, {R"("+")", std::nullopt},
        {R"("99999999999999999999")", std::nullopt}, {R"("-9223372036854775808")", INT64_MIN},
        {"-3.7", -3}, {"true", 1}, {"null", std::nullopt}, {"1e300", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_as_i64(parse_py_json(c.json).value), c.value) << c.json;
    auto list = parse_py_json(R"([3, "4", true, 2.9, "x", null, " -12 ", "9223372036854775808"])").value;
    // Elements that give no integer are left out, not turned into 0: "x", null and the string one
    // above the 64-bit maximum.
    EXPECT_EQ(json_note_id_list(&list), (std::vector<std::int64_t>{3, 4, 1, 2, -12}));

    // Properties that are not an object, do not parse or are empty yield no members, so a caller
    // can set its own at once.
    for (const char* text : {"[1, 2]", "null", "{bad", ""}) EXPECT_TRUE(properties_members(std::string(text)).empty());
    // Members the split does not know keep their values, big integers and
    // NaN included, when a record is set among them.
    auto members = properties_members(std::string(R"({"a":1,"big":123456789012345678901234,"n":NaN,"a":3})"));
    // The repeated key "a" has already become one member with the last value at the first place;
    // the new key goes to the end.
    members_set(members, "split", make_py_object({{"index", 0}}));
    EXPECT_EQ(properties_text(PyValue(members)),
              R"({"a": 3, "big": 123456789012345678901234, "n": NaN, "split": {"index": 0}})");
    // The answer form is compact and writes NaN as null, because JSON has no NaN; the stored form
    // above keeps it.
    EXPECT_EQ(answer_text(PyValue(members)), R"({"a":3,"big":123456789012345678901234,"n":null,"split":{"index":0}})");
}

}  // namespace
}  // namespace pagelark::services::split_merge
