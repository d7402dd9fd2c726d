#include "services/fetch/html.hpp"

#include <gtest/gtest.h>

#include "services/fetch/html_entities.hpp"

using namespace pagelark::services::fetch;

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

LinkPreview card(const std::string& page, const std::string& url) {
    auto r = extract_page_meta(page, url);
    EXPECT_TRUE(std::holds_alternative<LinkPreview>(r)) << page;
    if (auto* p = std::get_if<LinkPreview>(&r)) return *p;
    return {};
}

}  // namespace

TEST(PageDecoding, Charsets) {
    const std::string gbk_zhong = bytes({0xD6, 0xD0});  // 中 in GBK
    struct Case {
        std::string content_type;
        std::string body;
        std::string text;
    } cases[] = {
        {"text/html; charset=GBK", gbk_zhong + "<meta charset=utf-8>", "中<meta charset=utf-8>"},
        {"text/html; charset=\"gbk\"", "<meta charset=gbk>" + gbk_zhong, "<meta charset=gbk>中"},
        {"", "<meta charset='gb2312'>" + gbk_zhong, "<meta charset='gb2312'>中"},
        {"", "caf\xC3\xA9", "café"},
        {"", "<meta charset=x-bogus>\xC3\xA9", "<meta charset=x-bogus>é"},
        {"text/html; charset=johab", "\xC3\xA9", "é"},
        {"text/html;charset=WINDOWS_1252", bytes({0x80, 0x81}), "€\xEF\xBF\xBD"},
        {"text/html;charset=latin1", bytes({0x80}), "\xC2\x80"},
        {"text/html;charset=ascii", "\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"text/html;charset=utf-16", bytes({0xFF, 0xFE, 0x41, 0x00}), "A"},
        {"text/html;charset=utf-16", bytes({0x00, 0x41}), "\xE4\x84\x80"},  // U+4100
        {"text/html;charset=utf-32", bytes({0x41, 0, 0, 0, 0x42}), "A\xEF\xBF\xBD"},
        {"text/html;charset=utf-32-be", bytes({0, 0, 0, 0x41, 0, 0x11, 0, 0}), "A\xEF\xBF\xBD"},
        {"text/html;charset=Shift_JIS", bytes({0x82, 0xA0}), "あ"},
        {"text/html;charset=euc-kr", bytes({0xB0, 0xA1}), "가"},
        {"text/html;charset=big5", bytes({0xA4, 0xA4}), "中"},
        {"text/html;charset=koi8-r", bytes({0xC1, 0x80}), "а─"},
        {"text/html;charset=iso-8859-16", bytes({0xA4, 0xAA}), "€Ș"},
        {"text/html;charset=iso-8859-2", bytes({0x80, 0xA1}), "\xC2\x80Ą"},
        {"text/html;charset=utf8", "\xFF" "a", "\xEF\xBF\xBD" "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_html_bytes(c.content_type, c.body), c.text) << c.content_type << " / " << c.body;
    }
    // Only the first 2048 bytes are searched for a declaration.
    std::string late = std::string(2048, ' ') + "<meta charset=gbk>" + gbk_zhong;
    EXPECT_EQ(decode_html_bytes("", late).substr(2048 + 18), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PageDecoding, Unescape) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&amp;lt;", "&lt;"},      {"&#x80;", "€"},          {"&#0;", "\xEF\xBF\xBD"}, {"&#1;", ""},
        {"&#xD800;", "\xEF\xBF\xBD"}, {"&notit;", "¬it;"},   {"&bogus;", "&bogus;"},  {"&amp", "&"},
        {"&#13;", "\r"},           {"&#x110000;", "\xEF\xBF\xBD"}, {"&#99999999999999999999;", "\xEF\xBF\xBD"},
        {"&#x81;", "\xC2\x81"},    {"&#xFFFF;", ""},         {"a&b", "a&b"},          {"&nbsp;x", "\xC2\xA0x"},
        {"&NotNestedGreaterGreater;", "⪢̸"}, {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
    EXPECT_EQ(named_entity_count(), 2231u);

    EXPECT_EQ(clean_html_text(" a\n\tb&nbsp;c ", 200), "a b c");
    EXPECT_EQ(clean_html_text("abc def", 4), "abc ");
    EXPECT_EQ(clean_html_text("   ", 10), std::nullopt);
    EXPECT_EQ(clean_html_text(std::nullopt, 10), std::nullopt);
    EXPECT_EQ(clean_html_text("中文\x1C字", 3), "中文 ");
}

TEST(PageDecoding, Attributes) {
    auto a = parse_tag_attributes(R"(<meta Property="og:title" content = ' A &amp; B ' data-x=1 hidden name=x property=z>)");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"property", "z"}));
    EXPECT_EQ(a[1], (std::pair<std::string, std::string>{"content", "A & B"}));
    EXPECT_EQ(a[2], (std::pair<std::string, std::string>{"data-x", "1"}));
    EXPECT_EQ(a[3], (std::pair<std::string, std::string>{"name", "x"}));
    EXPECT_EQ(find_meta_content(R"(<meta name="Description" content="d"><meta property="" name="x" content="y">)",
                                {"og:description", "description"}),
              "d");
    EXPECT_EQ(find_meta_content(R"(<meta property="x" name="description" content="d">)", {"description"}), std::nullopt);
}

TEST(PageDecoding, PageMetadata) {
    auto c = card(R"(<html><head><title> T </title>
        <meta property="og:title" content="">
        <meta name="twitter:description" content="D &amp; more">
        <meta property="og:site_name" content="Site">
        <link rel="icon" href="favicon.png">
        <link rel="Shortcut Icon" href="/i.png">
        <meta property="og:image" content="img/a.png">)",
                  "https://H/a/b");
    EXPECT_EQ(c.title, "T");
    EXPECT_EQ(c.description, "D & more");
    EXPECT_EQ(c.site_name, "Site");
    EXPECT_EQ(c.icon, "https://H/i.png");
    EXPECT_EQ(c.image, "https://H/a/img/a.png");
    EXPECT_EQ(c.domain, "h");
    EXPECT_EQ(c.url, "https://H/a/b");

    auto plain = card(R"(<link rel="apple-touch-icon" href="/t.png"><link rel="icon" href="favicon.ico">)"
                      R"(<meta property="og:image" content="data:image/png;base64,AAAA">)",
                      "http://h/x");
    EXPECT_EQ(plain.title, std::nullopt);
    EXPECT_EQ(plain.icon, "http://h/favicon.ico");
    EXPECT_EQ(plain.image, std::nullopt);

    auto og = card(R"(<meta property="og:title" content="  A   B  "><title>T</title>)", "http://h/");
    EXPECT_EQ(og.title, "A B");

    auto broken = extract_page_meta(R"(<meta property="og:image" content="http://[x">)", "http://h/");
    EXPECT_TRUE(std::holds_alternative<UrlSplitError>(broken));
}
