/*
 * Checks the conversion of imported XHTML into Markdown by comparing whole output strings. The md
 * helper parses a fragment with the XML reader and hands the resulting elements to the converter,
 * so each case depends on both. Separate tests cover block layout, inline marks, text that follows
 * a block, and the cap on output size.
 */
#include "services/imports/xhtml_markdown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/xml_reader.hpp"
#include "services/imports/import_text.hpp"

using namespace pagelark;
using namespace pagelark::services::imports;

namespace {

// The added div gives fragments with several top-level elements the single root XML requires. Only
// the root's children are passed on, so text placed before the first element of a fragment would
// not reach the converter.
std::string md(const std::string& html) {
    auto root = xml::read_xml_document("<div>" + html + "</div>");
    if (!root) return "<not XML>";
    return xhtml_to_markdown(root->children);
}

}  // namespace

TEST(XhtmlMarkdown, Blocks) {
    // Runs of breaks shrink to one blank line. A table takes its width from its longest row, so a
    // three-cell row pads the two-cell header, and a row without cells is left out. An inner table
    // appears twice: flattened into the outer cell as "x y z", then again as a row of its own.
    struct Case {
        const char* html;
        const char* markdown;
    } cases[] = {
        {"<p>a</p><p>b</p>", "a\n\nb"},
        {"<p>a<br/><br/><br/><br/>b</p>", "a\n\nb"},
        {"<p>a</p><ul><li>x</li><li></li></ul>", "a\n- x\n-"},
        {"<h2>a<br/>b</h2><h3> </h3>", "## a b"},
        {"<hr/>", "---"},
        {"<pre>  code\r\n\n\n</pre><pre/>", "```\n  code\n```\n\n```\n\n```"},
        {"<table><tr><td>a</td><th>b</th></tr><tr><td>1</td><td>2</td><td>3</td></tr><tr/></table>",
         "| a | b |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |"},
        {"<table><tr><td>x <table><tr><td>y\n z</td></tr></table></td></tr></table>", "| x y z |\n| --- |\n| y z |"},
        {"<table></table>", ""},
        {"<ol><li>a<ol><li>b</li><li>c</li></ol></li><li>d<ul><li>e</li></ul></li></ol>",
         "1. a\n  1. b\n  2. c\n2. d\n  - e"},
        {"<ul><li><b>B</b> more <i>x</i></li><p>ignored</p></ul>", "- **B** more *x*"},
        {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
        {"<blockquote>own <b>text</b></blockquote>", "> **text**"},
        {"<blockquote> only own </blockquote>", "> only own"},
        {"<blockquote><blockquote><p>q</p></blockquote></blockquote>", "> > q"},
        {"<p>a</p><blockquote> </blockquote>", "a"},
        {"<div>lead<p>a</p></div>", "lead\n\na"},
        {"<section><span>s</span></section>", "s"},
        {"<unknown>u <b>b</b></unknown>", "u **b**"},
    };
    for (const auto& c : cases) EXPECT_EQ(md(c.html), c.markdown) << c.html;
}

TEST(XhtmlMarkdown, Inline) {
    // Blanks at the edge of bold or italic text move outside the markers, as Markdown needs: "a<b>
    // bold</b>" gives "a **bold**". Links with a note or ftp address lose the link and keep their
    // text, and an https link without text shows its address. Tag names match by case, so B is
    // plain text.
    struct Case {
        const char* html;
        const char* markdown;
    } cases[] = {
        {"<p>a<b> bold</b></p>", "a **bold**"},
        {"<p><strong>x </strong>y</p>", "**x** y"},
        {"<p><em>e</em><i> </i><s>s</s><del>d</del><strike>k</strike></p>", "*e* ~~s~~~~d~~~~k~~"},
        {"<p><a href=\"https://x.y/\">site</a> <a href=\"mailto:a@b\"> me </a></p>", "[site](https://x.y/) [me](mailto:a@b)"},
        {"<p><a href=\"note://1\">t</a><a>n</a><a href=\"ftp://h\"/></p>", "tn"},
        {"<p><a href=\"https://x.y\"/></p>", "[https://x.y](https://x.y)"},
        {"<p><code/>x<tt> a </tt></p>", "``x` a `"},
        {"<div><en-todo checked=\"true\"/>buy<en-todo checked=\"false\"/>sell</div>", "[x] buy[ ] sell"},
        {"<p><en-media type=\"image/png\"/><en-media type=\"audio/x\"/><en-media type=\"video/y\"/></p>",
         "［图片，未随导入迁移］［音频，未随导入迁移］［视频，未随导入迁移］"},
        {"<p><en-media type=\"application/pdf\"/><en-media type=\"application/octet-stream\"/><en-media/></p>",
         "［PDF，未随导入迁移］［附件，未随导入迁移］［附件，未随导入迁移］"},
        {"<p><en-crypt>secret</en-crypt><img src=\"x\"/></p>", "［加密内容，需在原平台查看］"},
        {"<p><B>upper</B></p>", "upper"},
    };
    for (const auto& c : cases) EXPECT_EQ(md(c.html), c.markdown) << c.html;

    // The digits are numbered in document order: each element's text, then its children, with the
    // tail after each child. Losing a tail would drop 4 or 5.
    auto root = xml::read_xml_document("<a>1<b>2<c>3</c>4</b>5</a>");
    ASSERT_TRUE(root);
    EXPECT_EQ(collect_element_text(*root), "12345");
}

TEST(XhtmlMarkdown, TextAfterBlocksIsKept) {
    // Text after a closed block belongs to the previous element's tail. It must come out as a
    // paragraph of its own, or inside a list item as a line indented to the item's content.
    struct Case {
        const char* html;
        const char* markdown;
    } cases[] = {
        {"<p>a</p>mid<p>b</p> end ", "a\n\nmid\n\nb\n\nend"},
        {"<div><p>a</p>tail</div>", "a\n\ntail"},
        {"<blockquote><p>a</p>t</blockquote>", "> a\n>\n> t"},
        {"<ul><li>a<ul><li>b</li></ul>after</li></ul>", "- a\n  - b\n  after"},
        {"<ul><li>x</li></ul>below", "- x\n\nbelow"},
    };
    for (const auto& c : cases) EXPECT_EQ(md(c.html), c.markdown) << c.html;
    auto root = xml::read_xml_document("<div> lead <p>p</p></div>");
    ASSERT_TRUE(root);
    // This overload also takes the text before the first child, which the reader keeps on the root
    // and not among the children.
    EXPECT_EQ(xhtml_to_markdown(root->text, root->children), "lead\n\np");
}

TEST(XhtmlMarkdown, OutputIsBounded) {
    // Nested tables repeat every inner row in each enclosing table.
    std::string html;
    const int depth = 120;  // three elements a level, within the reader's 400
    // By the nested-table rule above, the text of level k appears in k rows, so 240,000 input
    // characters would grow to 2000 * (1 + ... + 120) = 14,520,000 without a cap.
    for (int i = 0; i < depth; ++i) html += "<table><tr><td>" + std::string(2000, 'x') + " ";
    for (int i = 0; i < depth; ++i) html += "</td></tr></table>";
    auto out = md(html);
    EXPECT_LE(count_chars(out), kMarkdownCharLimit);
    // The lower bound catches a converter that meets the cap by giving up with little or no
    // output; the "<not XML>" text would fail here too.
    EXPECT_GT(count_chars(out), kMarkdownCharLimit / 2);

    // One long paragraph is cut at the limit.
    auto long_text = md("<p>" + std::string(kMarkdownCharLimit + 5000, 'y') + "</p>");
    // The letters are single bytes, so size() equals the character count that the limit is stated
    // in.
    EXPECT_EQ(long_text.size(), kMarkdownCharLimit);
    EXPECT_EQ(md("<p>" + std::string(5000, 'y') + "</p>").size(), 5000u);
}
