// The Evernote, EPUB and Notion readers, alone and through preview and apply.
#include <gtest/gtest.h>

#include <string>

#include "services/imports/import_notion.hpp"
#include "services/imports/import_readers.hpp"
#include "support/imports_app.hpp"

namespace pagelark::test {
namespace {

using namespace services::imports;
using User = ImportsApp::User;

std::string uid(const User& u) { return std::to_string(u.id); }

const ImportParseOutcome& outcome(const ImportParseResult& r) {
    static const ImportParseOutcome none;
    if (const auto* msg = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "refused: " << *msg;
        return none;
    }
    return std::get<ImportParseOutcome>(r);
}

std::string refusal(const ImportParseResult& r) {
    const auto* msg = std::get_if<std::string>(&r);
    return msg ? *msg : "<read>";
}

const std::string kEnex = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-export SYSTEM "http://xml.evernote.com/pub/evernote-export3.dtd">
<en-export application="Evernote">
<note><title> First </title><title> </title>
<content><![CDATA[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd">
<en-note><div><en-todo checked="true"/>done</div><div><b>bold</b> text</div><en-media type="image/png" hash="00"/><en-crypt>zz</en-crypt></en-note>]]></content>
<created>20240102T030405Z</created><created>not a time</created><updated>20240203T040506Z</updated>
<tag>a</tag><tag> </tag><tag>b</tag><tag>a</tag>
<resource><data encoding="base64">AAAA</data></resource></note>
<note><title> </title><content><![CDATA[<en-note>a&nbsp;b</en-note>]]></content></note>
<note><title>Empty</title></note>
<other><note><title>deep</title></note></other>
</en-export>
)";

std::string container_xml(const std::string& path) {
    return R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path=")" +
           path + R"(" media-type="application/oebps-package+xml"/></rootfiles></container>)";
}

std::string package_opf(const std::string& metadata, const std::string& manifest, const std::string& spine) {
    return R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/"><metadata>)" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>";
}

std::string chapter(const std::string& body, const std::string& title = "") {
    return R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>)" + title +
           "</title></head><body>" + body + "</body></html>";
}

std::string item(const std::string& id, const std::string& href, const std::string& type = "application/xhtml+xml") {
    return R"(<item id=")" + id + R"(" href=")" + href + R"(" media-type=")" + type + R"("/>)";
}

std::string itemref(const std::string& id) { return R"(<itemref idref=")" + id + R"("/>)"; }

std::string epub(const std::vector<ZipFile>& files) {
    std::vector<ZipFile> all = {{"mimetype", "application/epub+zip", false}};
    all.insert(all.end(), files.begin(), files.end());
    return make_zip(all);
}

}  // namespace

TEST(ImportEnex, NotesTitlesTagsAndBodies) {
    auto r = parse_enex_notes(kEnex);
    const auto& out = outcome(r);
    ASSERT_EQ(out.drafts.size(), 3u);
    EXPECT_TRUE(out.warnings.empty());
    const auto& first = out.drafts[0];
    EXPECT_EQ(first.title, "First");
    EXPECT_EQ(first.content, "[x] done\n\n**bold** text\n\n［图片，未随导入迁移］\n\n［加密内容，需在原平台查看］");
    EXPECT_EQ(first.tags, "a,b,a");
    EXPECT_EQ(first.created, std::nullopt);  // the later, unreadable one wins
    EXPECT_EQ(first.updated, "2024-02-03T04:05:06");
    EXPECT_EQ(first.src, "First");
    // An entity outside the five of XML: the raw ENML is kept.
    EXPECT_EQ(out.drafts[1].title, "新笔记");
    EXPECT_EQ(out.drafts[1].content, "<en-note>a&nbsp;b</en-note>");
    EXPECT_EQ(out.drafts[2].title, "Empty");
    EXPECT_EQ(out.drafts[2].content, "");

    EXPECT_EQ(refusal(parse_enex_notes("<en-export><note>")), "无法解析 .enex 文件（不是有效的 Evernote 导出）");
    // UTF-16 loses its zero bytes to the control-byte filter.
    std::string utf16;
    for (char c : std::string("<en-export/>")) utf16 += std::string(1, c) + '\0';
    EXPECT_EQ(refusal(parse_enex_notes("\xFF\xFE" + utf16)), "无法解析 .enex 文件（不是有效的 Evernote 导出）");
    EXPECT_TRUE(outcome(parse_enex_notes("<en-export>\x01</en-export>")).drafts.empty());
    EXPECT_EQ(refusal(parse_import_by_kind("rtf", "x", "a.rtf")), "不支持的来源：rtf");
}

TEST(ImportEnex, PreviewAndApply) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("enex");
    auto res = app.preview_file(u, "export.enex", kEnex);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"("source":"enex","notes_total":3)"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"({"title":"First","path":[],"tags":"a,b,a","chars":52,"conflict":false,"truncated":false})"),
              std::string::npos)
        << res.body;
    auto token = json_string_member(res.body, "token");
    res = app.post_json(u, "/api/import/apply", R"({"token":")" + token + R"(","strategy":"skip"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"("created":3,)"), std::string::npos) << res.body;
    EXPECT_EQ(app.text("SELECT content FROM notes WHERE user_id = " + uid(u) + " AND title = 'First'"),
              "[x] done\n\n**bold** text\n\n［图片，未随导入迁移］\n\n［加密内容，需在原平台查看］");
    EXPECT_EQ(app.text("SELECT CAST(updated_at AS CHAR) FROM notes WHERE user_id = " + uid(u) + " AND title = 'First'"),
              "2024-02-03 04:05:06");
    EXPECT_EQ(app.text("SELECT content FROM notes WHERE user_id = " + uid(u) + " AND title = '新笔记'"),
              "<en-note>a&nbsp;b</en-note>");
}

TEST(ImportEpub, PathsTitlesAndChapters) {
    const std::string opf_meta = "<dc:title> 书名 </dc:title><dc:creator>作者甲</dc:creator><dc:creator>乙</dc:creator>";
    std::string long_text;
    for (int i = 0; i < 30; ++i) long_text += "<p>" + std::string(40, 'w') + "</p>";
    auto book = epub({
        {"META-INF/container.xml", container_xml("OEBPS/pkg/content.opf")},
        {"OEBPS/pkg/content.opf",
         package_opf(opf_meta,
                     item("c1", "../Text/ch1.xhtml") + item("c2", "../Text/./ch2.xhtml") + item("img", "../i.jpg", "image/jpeg") +
                         item("ncx", "toc.ncx", "application/x-dtbncx+xml") + item("c3", "../Text/ch3.xhtml") +
                         item("c4", "../Text/missing.xhtml") + item("c5", "../Text/empty.xhtml") +
                         item("c6", "../Text/long.xhtml") + item("c7", "../Text/bad.xhtml"),
                     itemref("c1") + itemref("img") + itemref("ncx") + itemref("nope") + itemref("c2") + itemref("c3") +
                         itemref("c4") + itemref("c5") + itemref("c6") + itemref("c7"))},
        {"OEBPS/Text/ch1.xhtml", chapter("<h2>开端 <b>一</b></h2><p>第一段。</p>", "ignored")},
        {"OEBPS/Text/ch2.xhtml", chapter("<p>一个短短的开头词语</p><p>正文。</p>")},
        {"OEBPS/Text/ch3.xhtml", chapter("<p>结束了。</p><p>--&gt; x</p>", "标题 --> 末")},
        {"OEBPS/Text/empty.xhtml", chapter("<p> </p>")},
        {"OEBPS/Text/long.xhtml", chapter(long_text + "<p>第二章 风起</p>" + long_text + "<p>第三章</p>" + long_text)},
        {"OEBPS/Text/bad.xhtml", "<html><body><p>unclosed</body></html>"},
    });
    auto r = import_epub(book, "book.epub");
    const auto& out = outcome(r);
    ASSERT_EQ(out.drafts.size(), 1u);
    EXPECT_TRUE(out.warnings.empty());
    const auto& d = out.drafts[0];
    EXPECT_EQ(d.title, "书名");
    EXPECT_EQ(d.src, "book.epub");
    std::string para = std::string(40, 'w');
    std::string long_part;
    for (int i = 0; i < 30; ++i) long_part += (i ? "\n\n" : "") + para;
    EXPECT_EQ(d.content, "书名\n\n作者：作者甲\n\n**开端 一**\n\n## 开端 **一**\n\n第一段。"
                         "\n\n<!-- plk:page:一个短短的开头词语 -->\n\n一个短短的开头词语\n\n正文。"
                         "\n\n<!-- plk:page:标题 --\\> 末 -->\n\n结束了。\n\n--> x"
                         "\n\n<!-- plk:page:第 4 节 -->\n\n" + long_part +
                         "\n\n<!-- plk:page:第二章 风起 -->\n\n" + long_part +
                         "\n\n<!-- plk:page:第三章 -->\n\n" + long_part);
}

TEST(ImportEpub, TitlesLimitsAndFailures) {
    auto single = [](const std::string& title_meta, int files) {
        std::string manifest, spine;
        std::vector<ZipFile> entries = {{"META-INF/container.xml", container_xml("content.opf")}};
        for (int i = 0; i < files; ++i) {
            auto id = "c" + std::to_string(i);
            manifest += item(id, "t/" + id + ".html", "text/html");
            spine += itemref(id);
            entries.push_back({"t/" + id + ".html", chapter("<p>正文" + std::to_string(i) + "。</p>")});
        }
        entries.push_back({"content.opf", package_opf(title_meta, manifest, spine)});
        return epub(entries);
    };
    auto one = outcome(import_epub(single("", 1), "三体.EPUB"));
    ASSERT_EQ(one.drafts.size(), 1u);
    EXPECT_EQ(one.drafts[0].title, "三体");
    EXPECT_EQ(one.drafts[0].content, "三体\n\n正文0。");
    EXPECT_EQ(outcome(import_epub(single("", 1), ".epub")).drafts[0].title, "导入的书");

    auto many = outcome(import_epub(single("<dc:title>T</dc:title>", 600), "x.epub"));
    EXPECT_EQ(many.warnings, std::vector<std::string>{"章节过多，只导入前 500 章"});
    EXPECT_NE(many.drafts[0].content.find("<!-- plk:page:第 500 节 -->"), std::string::npos);
    EXPECT_EQ(many.drafts[0].content.find("第 501 节"), std::string::npos);
    EXPECT_TRUE(outcome(import_epub(single("<dc:title>T</dc:title>", 500), "x.epub")).warnings.empty());

    const std::string broken = "无法解析 epub 文件（结构不完整）";
    struct Case {
        std::string name;
        std::string data;
        std::string message;
    } cases[] = {
        {"not a zip", "whatever", broken},
        {"no container", epub({{"content.opf", package_opf("", "", "")}}), broken},
        {"container without rootfile", epub({{"META-INF/container.xml", "<container/>"}}), broken},
        {"package missing", epub({{"META-INF/container.xml", container_xml("x.opf")}}), broken},
        {"package not XML", epub({{"META-INF/container.xml", container_xml("x.opf")}, {"x.opf", "<package>"}}), broken},
        {"no chapter text",
         epub({{"META-INF/container.xml", container_xml("x.opf")},
               {"x.opf", package_opf("", item("a", "a.xhtml"), itemref("a"))},
               {"a.xhtml", chapter("<p> </p>")}}),
         "epub 里没有可导入的章节正文"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(import_epub(c.data, "b.epub")), c.message) << c.name;
}

TEST(ImportEpub, EntityExpansionIsCappedPerBook) {
    // Each chapter expands to 4,000,000 characters, within the cap of one
    // document; the book's chapters together may not pass that cap.
    std::string dtd = R"(<!DOCTYPE html [<!ENTITY a0 "xxxxxxxxxx">)";
    for (int i = 1; i <= 5; ++i) {
        dtd += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    auto big_chapter = [&](int n) {
        return R"(<?xml version="1.0"?>)" + dtd + R"(<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>第)" +
               std::to_string(n) + "章</h1><p>&a5;&a5;&a5;&a5;</p></body></html>";
    };
    std::string manifest, spine;
    std::vector<ZipFile> entries = {{"META-INF/container.xml", container_xml("content.opf")}};
    for (int i = 1; i <= 4; ++i) {
        auto id = "c" + std::to_string(i);
        manifest += item(id, id + ".xhtml");
        spine += itemref(id);
        entries.push_back({id + ".xhtml", big_chapter(i)});
    }
    entries.push_back({"content.opf", package_opf("<dc:title>T</dc:title>", manifest, spine)});
    auto book = epub(entries);
    EXPECT_LT(book.size(), 20'000u);
    auto out = outcome(import_epub(book, "x.epub"));
    EXPECT_EQ(out.warnings, std::vector<std::string>{"章节内容展开过大，已只导入前一部分"});
    ASSERT_EQ(out.drafts.size(), 1u);
    // Two chapters, each cut to the converter's 1,000,000 characters, with their headings.
    EXPECT_GT(out.drafts[0].size, 2'000'000u);
    EXPECT_LT(out.drafts[0].size, 2'000'100u);
    EXPECT_TRUE(out.drafts[0].content.starts_with("T\n\n**第1章**\n\n# 第1章\n\nxxx")) << out.drafts[0].content.substr(0, 40);
}

TEST(ImportEpub, SegmentsAtChapterHeadings) {
    EXPECT_EQ(split_epub_segments("第一章 a\nb").size(), 1u);
    std::string filler(1200, 'x');
    auto segs = split_epub_segments(filler + "\n第二章  起\n\n\n\n" + filler + "\n第三章\n \n");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].title, std::nullopt);
    EXPECT_EQ(segs[0].body, filler);
    EXPECT_EQ(segs[1].title, "第二章 起");
    EXPECT_EQ(segs[1].body, filler);
}

TEST(ImportNotion, CsvReader) {
    auto rows_of = [](const std::string& text) {
        std::vector<std::vector<std::string>> rows;
        bool ok = read_csv_rows(text, [&](std::vector<std::string>& row) {
            rows.push_back(row);
            return true;
        });
        std::string out = ok ? "" : "<fails>";
        for (const auto& r : rows) {
            out += "[";
            for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + r[i];
            out += "]";
        }
        return out;
    };
    struct Case {
        std::string text;
        std::string rows;
    } cases[] = {
        {"a,b\n1,2\n", "[a|b][1|2]"},
        {"a,b\r\n1,2\r\n", "[a|b][1|2]"},
        {"a,\"b,c\",\"say \"\"hi\"\"\"\n", "[a|b,c|say \"hi\"]"},
        {"a,\"one\ntwo\"\n", "[a|onetwo]"},
        {"a,\"one\r\ntwo\"\n", "[a|one\rtwo]"},
        {"\n,\n", "[][|]"},
        {"x\"y,z", "[x\"y|z]"},
        {"\"q\"x", "[qx]"},
        {"\"open", "[open]"},
        {"a\rb\n", "<fails>"},
        {"a,\"b\"\"\"c\n", "[a|b\"c]"},
        {std::string("a\0b", 3), "<fails>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rows_of(c.text), c.rows) << c.text;

    std::string wide(5000, ',');
    std::size_t cells = 0;
    read_csv_rows(wide, [&](std::vector<std::string>& row) {
        cells = row.size();
        return true;
    });
    EXPECT_EQ(cells, kCsvRowCells);
}

TEST(ImportNotion, DatabaseDrafts) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    std::vector<ImportDraft> drafts;
    std::vector<std::string> warnings;
    notion_database_drafts("Name,Status,Points,Tag,Tag,Rate,Code,Big\nWrite plan,Done,5,x,,12.50,007,1e5\n,, ,\n",
                           "Tasks " + id + ".csv", {"Work"}, drafts, warnings);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_TRUE(warnings.empty());
    const auto& d = drafts[0];
    EXPECT_EQ(d.title, "Write plan");
    EXPECT_EQ(d.path, (std::vector<std::string>{"Work", "Tasks"}));
    EXPECT_EQ(d.content, "");
    EXPECT_EQ(d.src, "Tasks");
    ASSERT_TRUE(d.props);
    EXPECT_EQ(py_json_text(*d.props, PyJsonStyle::Compact),
              R"({"Status":"Done","Points":5,"Tag":"x","Rate":12.5,"Code":7,"Big":"1e5"})");

    drafts.clear();
    notion_database_drafts("Owner,标题\nann,T1\nbob, \n , \n", "Tasks.csv", {}, drafts, warnings);
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(drafts[0].title, "T1");
    EXPECT_EQ(drafts[1].title, "bob");

    // An empty database name: no folder of its own, "csv" as source.
    drafts.clear();
    notion_database_drafts("Owner,Title,Other\n ,\n\" \",x\n , ,z\n", id + ".csv", {}, drafts, warnings);
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(drafts[0].title, "x");
    EXPECT_EQ(drafts[1].title, " 记录");
    EXPECT_EQ(drafts[1].src, "csv");
    EXPECT_TRUE(drafts[1].path.empty());

    struct Case {
        std::string text;
        std::string file;
        std::size_t drafts;
        std::vector<std::string> warnings;
    } cases[] = {
        {"Name,Status\n", "Only.csv", 0, {"csv 没有可导入的行：Only.csv"}},
        {"a\rb\n", "Bad.csv", 0, {"无法读取 csv，已跳过：Bad.csv", "csv 没有可导入的行：Bad.csv"}},
        {"Title\n,\n", id + ".csv", 0, {"csv 没有可导入的行：" + id + ".csv"}},
    };
    for (const auto& c : cases) {
        drafts.clear();
        warnings.clear();
        notion_database_drafts(c.text, c.file, {}, drafts, warnings);
        EXPECT_EQ(drafts.size(), c.drafts) << c.file;
        EXPECT_EQ(warnings, c.warnings) << c.file;
    }

    std::string big = "Name\n";
    for (int i = 0; i < 3500; ++i) big += "row" + std::to_string(i) + "\n";
    drafts.clear();
    warnings.clear();
    notion_database_drafts(big, "Tasks.csv", {}, drafts, warnings);
    EXPECT_EQ(drafts.size(), 3000u);
    EXPECT_EQ(warnings, std::vector<std::string>{"csv 行数过多，Tasks 只导入前 3000 行"});
    EXPECT_EQ(drafts.back().title, "row2999");
    drafts.clear();
    warnings.clear();
    notion_database_drafts(big.substr(0, big.find("row3000")), id + ".csv", {}, drafts, warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{"csv 行数过多，记录 只导入前 3000 行"});
}

TEST(ImportNotion, PreviewOfAnExport) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("notion");
    const std::string id = "0123456789abcdef0123456789abcdef";
    auto zip = make_zip({{"Work " + id + "/Tasks " + id + ".csv", "Name,Status\nWrite,Done\n"},
                         {"Work " + id + "/Page " + id + ".md", "# Page\nbody"}});
    auto res = app.preview_file(u, "export.zip", zip, "notion");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"({"title":"Write","path":["Work","Tasks"],"tags":"","chars":0,"conflict":false,"truncated":false})"),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find(R"("source":"notion","notes_total":2)"), std::string::npos) << res.body;
}

}  // namespace pagelark::test
