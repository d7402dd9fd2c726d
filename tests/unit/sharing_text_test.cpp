/*
 * Checks the text rules behind shared notes: link tagging, excerpts, tags, search patterns,
 * labels, SVG cleaning and the store of prerendered diagrams. Most tests run literal inputs
 * through one function and compare the full output, so a change of a single blank shows. The
 * diagram tests go both ways: normalize turns an object of entries into compact JSON text or
 * nothing, and stored_prerendered_for_view reads such text back into an object or null. The tests
 * share helpers but no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/py_json.hpp"
#include "db/sql_text.hpp"
#include "services/sharing/prerendered.hpp"
#include "services/sharing/share_text.hpp"
#include "services/sharing/svg_clean.hpp"

namespace pagelark::services::sharing {
namespace {

// Here n counts copies, not bytes: repeat("字", 120) is 120 characters but 360 bytes, which is how
// the tests below tell character limits from byte limits.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A link is tagged when the upload path follows directly on the opening bracket or quote, or when
// a bare path fills its line. The bare form loses its trailing blanks, but a carriage return or a
// query keeps it from matching. A path in the middle of a sentence, one under avatars and one
// behind a host name stay as they are.
TEST(ShareText, UploadLinksGetTheToken) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"![a](/uploads/users/7/notes/a.png)", "![a](/uploads/users/7/notes/a.png?via=T)"},
        {"[f](/uploads/users/9/attachments/x?y=1)", "[f](/uploads/users/9/attachments/x?y=1?via=T)"},
        {"<audio src='/uploads/users/7/audios/b.mp3\">", "<audio src='/uploads/users/7/audios/b.mp3?via=T\">"},
        {"/uploads/users/7/attachments/2024/03/c.pdf  \nnext", "/uploads/users/7/attachments/2024/03/c.pdf?via=T\nnext"},
        {"/uploads/users/7/notes/a.png\r\n", "/uploads/users/7/notes/a.png\r\n"},
        {"/uploads/users/7/notes/a.png?x=1\n", "/uploads/users/7/notes/a.png?x=1\n"},
        {"![x](/uploads/users/7/avatars/x.png) see /uploads/users/7/notes/a.png here",
         "![x](/uploads/users/7/avatars/x.png) see /uploads/users/7/notes/a.png here"},
        {"![x](https://example.com/uploads/users/7/notes/a.png)", "![x](https://example.com/uploads/users/7/notes/a.png)"},
    };
    // The input is streamed into the message because the cases share one source line, and a
    // failure would not otherwise name its case.
    for (const auto& c : cases) EXPECT_EQ(tag_upload_links_with_share(c.in, "T"), c.out) << c.in;
}

// A fenced block goes with its contents and an image goes entirely, while a link keeps its label
// and inline code its text. The table bar and the line breaks end up as single blanks.
TEST(ShareText, ExcerptReducesMarkdown) {
    EXPECT_EQ(plain_text_excerpt(std::nullopt), "");
    EXPECT_EQ(plain_text_excerpt(std::string("```js\ncode\n```\n# 标题 **粗**\n[链接](http://x) ![图](a.png) `内联`|表")),
              "标题 粗 链接 内联 表");
    // Exactly 120 characters come back whole and without an ellipsis, so the limit is inclusive
    // and counted in characters.
    auto exact = repeat("字", 120);
    EXPECT_EQ(plain_text_excerpt(exact), exact);
    // The cut text loses its trailing blank before the ellipsis.
    EXPECT_EQ(plain_text_excerpt(repeat("字", 119) + " 尾巴"), repeat("字", 119) + "…");
}

TEST(ShareText, TagsSplitAtEverySeparator) {
    EXPECT_EQ(split_note_tags(std::nullopt), std::vector<std::string>{});
    // A comma followed by a blank is two separators in a row and must not yield an empty tag
    // between them.
    EXPECT_EQ(split_note_tags(std::string("a, b；c d\u3000e")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Nine tags go in and eight stay; the surplus is dropped without an error.
    EXPECT_EQ(split_note_tags(std::string("1 2 3 4 5 6 7 8 9")).size(), 8u);
    EXPECT_EQ(split_note_tags(std::string(" ,;读书,随笔")), (std::vector<std::string>{"读书", "随笔"}));
}

TEST(ShareText, SmallRules) {
    // The backslash, percent sign and underscore of the input are escaped so that LIKE takes them
    // literally; the outer percent signs are the real wildcards.
    EXPECT_EQ(db::like_contains_pattern(R"(a\b%c_d)"), R"(%a\\b\%c\_d%)");
    // Blank input, the ideographic space included, must give no pattern at all, since "%%" would
    // match any text.
    EXPECT_EQ(plaza_like_pattern(std::string(" \u3000 ")), std::nullopt);
    EXPECT_EQ(clip_report_detail(std::string("  词  ")), std::string("词"));
    // Blank detail becomes an empty string, not a missing value.
    EXPECT_EQ(clip_report_detail(std::string("   ")), std::string(""));
    EXPECT_EQ(clip_report_detail(repeat("长", 301)), repeat("长", 300));
    EXPECT_EQ(milestone_label("like_m100"), "分享获赞破 100");
    // The label takes whatever follows the "m", even nothing. A key without a known prefix and
    // that "m", such as "follower_" or "book_done:12", comes back unchanged.
    EXPECT_EQ(milestone_label("save_m"), "分享被保存破 ");
    EXPECT_EQ(milestone_label("follower_"), "follower_");
    EXPECT_EQ(milestone_label("follower_m50"), "粉丝数破 50");
    EXPECT_EQ(milestone_label("book_done:12"), "book_done:12");
}

// The doubled blank, the single quotes and the &amp; entity would be lost if the picture were
// written anew from a parsed tree, so they guard the byte-for-byte promise. References within the
// picture, XHTML in foreignObject and an embedded PNG must pass.
TEST(SvgClean, KeepsACleanPictureByteForByte) {
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 10 10\">"
        "<style>.a{fill:url(#g);font-family:\"trebuchet ms\"}</style><defs><linearGradient id=\"g\"/></defs>"
        "<g class=\"a\"><rect width='5'  height=\"5\" fill=\"url(#g)\"/><use xlink:href=\"#g\"/>"
        "<foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\"><span>标签 &amp; 文字</span></div></foreignObject>"
        "<image href=\"data:image/png;base64,AAAA\"/></g></svg>";
    EXPECT_EQ(clean_svg(svg), svg);
}

// Values are judged after decoding: &#x61; is "a", which makes the href a javascript link, and the
// CSS escape \72 is "r", which makes a url(). A refused attribute goes whole, but in a style
// element the import rule is dropped and the outside url() becomes none. An element left without
// content is written self-closing.
TEST(SvgClean, RemovesWhatRunsOrReachesOut) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<svg><script>alert(1)</script><g/></svg>", "<svg><g/></svg>"},
        {"<svg><rect onfocus=\"x()\" width=\"1\"/></svg>", "<svg><rect width=\"1\"/></svg>"},
        {"<svg><a href=\"jav&#x61;script:alert(1)\"><text>t</text></a></svg>", "<svg><a><text>t</text></a></svg>"},
        {"<svg><image href=\"http://evil/x.png\"/></svg>", "<svg><image/></svg>"},
        {"<svg><image href=\"data:image/svg+xml;base64,AA\"/></svg>", "<svg><image/></svg>"},
        {"<svg><animate attributeName=\"href\" to=\"javascript:x\"/><set/></svg>", "<svg/>"},
        {"<svg><foreignObject><div><iframe src=\"x\"/>文字<b>粗</b></div></foreignObject></svg>",
         "<svg><foreignObject><div>文字<b>粗</b></div></foreignObject></svg>"},
        {"<svg><style>@import 'http://x/a.css';.a{background:url(http://x/p.png)}</style></svg>",
         "<svg><style>.a{background:none}</style></svg>"},
        {"<svg><rect style=\"fill:url('#ok')\" filter=\"url(http://x/f)\"/></svg>",
         "<svg><rect style=\"fill:url('#ok')\"/></svg>"},
        {"<svg><rect style=\"background:u\\72l(http://x)\"/></svg>", "<svg><rect/></svg>"},
        {"<svg><?xml-stylesheet href=\"http://x\"?><g/></svg>", "<svg><g/></svg>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_svg(c.in), c.out) << c.in;
}

// The first two inputs are not well-formed, one for a missing end tag and one for an undefined
// entity. The third parses, but its root is not svg. The answer is no picture instead of a
// repaired one.
TEST(SvgClean, DropsWhatDoesNotParse) {
    EXPECT_EQ(clean_svg("<svg><g></svg>"), std::nullopt);
    EXPECT_EQ(clean_svg("<svg>&ent;</svg>"), std::nullopt);
    EXPECT_EQ(clean_svg("<g/>"), std::nullopt);
}

PyValue entry(std::string lang, std::string svg) {
    return PyValue::object().set("lang", std::move(lang)).set("svg", std::move(svg));
}

std::optional<std::string> normalize(PyValue v) { return normalize_prerendered(std::optional<PyValue>(std::move(v))); }

// Anything but an object with at least one accepted entry gives nullopt, so an empty result is not
// stored as "{}".
TEST(Prerendered, TakesOnlyQualifyingEntriesInKeyOrder) {
    EXPECT_EQ(normalize_prerendered(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize(PyValue::array()), std::nullopt);
    EXPECT_EQ(normalize(PyValue("x")), std::nullopt);
    EXPECT_EQ(normalize(PyValue::object()), std::nullopt);
    // Only a1, b2 and h survive. The others fail on the key (upper case, hyphen, 81 characters),
    // on the language, which is case-sensitive, or on the svg text, which must start with the svg
    // tag after trimming. Entry h passes that check and then loses its attribute in cleaning.
    auto v = PyValue::object()
                 .set("b2", entry("flowchart", " \n<svg/>\n"))
                 .set("a1", entry("gantt", "<svg><g/></svg>"))
                 .set("A1", entry("gantt", "<svg/>"))
                 .set("a-1", entry("gantt", "<svg/>"))
                 .set(repeat("k", 81), entry("gantt", "<svg/>"))
                 .set("c", entry("Gantt", "<svg/>"))
                 .set("d", entry("mermaid", "<svg/>"))
                 .set("e", entry("gantt", "<?xml version=\"1.0\"?><svg/>"))
                 .set("f", entry("gantt", "<svg onLoad = \"x\"/>"))
                 .set("g", entry("gantt", "<svg><a href=\"JavaScript:x\"/></svg>"))
                 .set("h", entry("gantt", "<svg onmousedown=\"x\"/>"))
                 .set("i", PyValue("<svg/>"));
    EXPECT_EQ(normalize(std::move(v)),
              std::string(R"({"a1":{"lang":"gantt","svg":"<svg><g/></svg>"},"b2":{"lang":"flowchart","svg":"<svg/>"},)"
                          R"("h":{"lang":"gantt","svg":"<svg/>"}})"));
}

TEST(Prerendered, StopsAtSixtyFourEntriesAndTheByteTotal) {
    auto many = PyValue::object();
    // Numbering from 100 keeps the keys at three digits, so text order equals number order and the
    // 65th entry, k164, is the one left out.
    for (int i = 0; i < 65; ++i) many.set("k" + std::to_string(100 + i), entry("gantt", "<svg/>"));
    auto kept = normalize(std::move(many));
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("k163"), std::string::npos);
    EXPECT_EQ(kept->find("k164"), std::string::npos);

    std::string big = "<svg>" + repeat("x", 999'000) + "</svg>";
    // Counting the svg texts alone, a to d come to 400,011 + 3 × 499,011 = 1,897,044 bytes, and e
    // would raise that to 2,396,055. The tiny f would still fit after d, so its absence shows that
    // the scan stops at the first entry over the total instead of skipping it.
    auto heavy = PyValue::object()
                     .set("a", entry("gantt", "<svg>" + repeat("x", 400'000) + "</svg>"))
                     .set("b", entry("gantt", "<svg>" + repeat("x", 499'000) + "</svg>"))
                     .set("c", entry("gantt", "<svg>" + repeat("x", 499'000) + "</svg>"))
                     .set("d", entry("gantt", "<svg>" + repeat("x", 499'000) + "</svg>"))
                     .set("e", entry("gantt", "<svg>" + repeat("x", 499'000) + "</svg>"))
                     .set("f", entry("gantt", "<svg/>"))
                     .set("g", entry("gantt", big));
    auto out = normalize(std::move(heavy));
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("\"d\""), std::string::npos);
    EXPECT_EQ(out->find("\"e\""), std::string::npos);
    EXPECT_EQ(out->find("\"f\""), std::string::npos);
}

TEST(Prerendered, ViewCleansStoredPicturesAgain) {
    EXPECT_TRUE(stored_prerendered_for_view(std::nullopt).is_null());
    EXPECT_TRUE(stored_prerendered_for_view(std::string("{}")).is_null());
    EXPECT_TRUE(stored_prerendered_for_view(std::string("[1]")).is_null());
    EXPECT_TRUE(stored_prerendered_for_view(std::string("{broken")).is_null());
    // Entry a loses its script and stays; entry b is a cut-off tag and is dropped alone, without
    // spoiling its neighbour.
    auto v = stored_prerendered_for_view(
        std::string(R"({"a":{"lang":"gantt","svg":"<svg><script/></svg>"},"b":{"lang":"gantt","svg":"<svg"}})"));
    // ASSERT ends the test here, before as_object is called on a value that is not an object.
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.as_object().size(), 1u);
    EXPECT_EQ(v.as_object().at("a").as_object().at("svg").as_string(), "<svg/>");
}

}  // namespace
}  // namespace pagelark::services::sharing
