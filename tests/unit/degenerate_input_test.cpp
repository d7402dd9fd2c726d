// The wrappers of C libraries (HTML, XML, zip, ICU converters) fed what is
// barely an input: nothing, a lone byte order mark, NUL bytes, white space,
// a sequence or a structure cut short. Each gives its answer for "nothing
// usable here"; none may crash or read outside its input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "core/xml_text.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/backup/restore_rehearsal.hpp"
#include "services/backup/restore_zip.hpp"
#include "services/bookstore/html_doc.hpp"
#include "services/bookstore/rules.hpp"
#include "services/bookstore/source.hpp"
#include "services/fetch/html.hpp"
#include "services/imports/import_readers.hpp"
#include "services/imports/import_text.hpp"
#include "services/imports/import_zip.hpp"
#include "services/server_backup/packages.hpp"
#include "services/sharing/svg_clean.hpp"
#include "support/restore_fixtures.hpp"

namespace pagelark {
namespace {

using namespace std::string_literals;

const std::vector<std::string>& degenerate_inputs() {
    static const std::vector<std::string> inputs = {
        "",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF",
        "\xEF\xBB",                       // a mark cut short
        "\0"s,
        std::string(300, '\0'),
        "\xEF\xBB\xBF\0"s,
        " \t\r\n\f",
        "\xE4\xB8",                       // a three-byte sequence cut short
        "\xFF\xFE",                       // UTF-16 marks, alone and with an odd byte
        "\xFE\xFF\0"s,
        "\xFF",
        "<",
        "<!--",
        "<?xml",
        "<svg",
        "PK",
        "PK\x03\x04",
        "PK\x05\x06"s + std::string(18, '\0'),  // an archive of no entries
        "PK\x05\x06"s + std::string(10, '\0'),  // its end record cut short
    };
    return inputs;
}

std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("\\x{:02X}", c);
    return out.empty() ? "(empty)" : out;
}

TEST(DegenerateInput, HtmlPagesStillHaveHtmlHeadAndBody) {
    using namespace services::bookstore;
    for (const auto& in : degenerate_inputs()) {
        RuleBudget budget;
        auto doc = parse_html(in, budget);
        ASSERT_TRUE(doc->valid(doc->root_element)) << shown(in);
        const auto& root = doc->at(doc->root_element);
        EXPECT_EQ(root.name, "html") << shown(in);
        std::vector<std::string> children;
        for (NodeId c = root.first_child; c != kNoNode; c = doc->at(c).next_sibling)
            if (doc->at(c).kind == NodeKind::Element) children.emplace_back(doc->at(c).name);
        EXPECT_EQ(children, (std::vector<std::string>{"head", "body"})) << shown(in);

        // The rule engine on the same page, as a fetched page and as a text re-read as HTML.
        RuleEnv env;
        RuleVars vars;
        auto page = parse_html_document(in, env);
        EXPECT_TRUE(std::holds_alternative<NodesContent>(page)) << shown(in);
        auto text = eval_rule(env, vars, "tag.body@text", page);
        ASSERT_TRUE(std::holds_alternative<std::string>(text)) << shown(in);
        (void)eval_rule(env, vars, "tag.p@text", RuleContent(TextContent{in}));
        (void)eval_rule_list(env, "tag.div", page);
    }
    // Nothing, or a mark alone, is the standard's empty document.
    for (const auto& in : {""s, "\xEF\xBB\xBF"s, " "s}) {
        RuleBudget budget;
        auto doc = parse_html(in, budget);
        EXPECT_EQ(doc->nodes.size(), 4u) << shown(in);  // document, html, head, body
    }
    // A mark before the page is not text of the page.
    RuleEnv env;
    RuleVars vars;
    auto marked = parse_html_document("\xEF\xBB\xBF<title>T</title><p>x</p>", env);
    EXPECT_EQ(std::get<std::string>(eval_rule(env, vars, "tag.head@text", marked)), "T");
}

// Text before the page's first tag drops its leading blanks; text that
// follows it past a tag the tree ignores is joined to it. The HTML library
// moves the joined bytes within one buffer (found by fuzzing), and the text
// must still come out whole.
TEST(DegenerateInput, TextJoinedPastAnIgnoredTagComesOutWhole) {
    using namespace services::bookstore;
    struct Case {
        std::string page, body_text;
    };
    const std::vector<Case> cases = {
        {std::string(34, '\n') + "\xFF\xFF></li>" + std::string(16, '\n') + "\x0E" + std::string(6, '\0') + "\x06",
         "\xFF\xFF>" + std::string(16, '\n') + "\x0E\x06"},
        {std::string(39, '\n') + "ab</li>" + std::string(16, '\n') + "c", "ab" + std::string(16, '\n') + "c"},
        {"<html>" + std::string(60, ' ') + "ab</li x=yyyyyyyyyyyy>" + std::string(40, 'c'), "ab" + std::string(40, 'c')},
    };
    for (const auto& c : cases) {
        RuleBudget budget;
        auto doc = parse_html(c.page, budget);
        const auto& root = doc->at(doc->root_element);
        const auto& body = doc->at(doc->at(root.first_child).next_sibling);
        ASSERT_EQ(body.name, "body") << shown(c.page);
        ASSERT_NE(body.first_child, kNoNode) << shown(c.page);
        EXPECT_EQ(body.first_child, body.last_child) << shown(c.page);
        EXPECT_EQ(shown(std::string(doc->at(body.first_child).text)), shown(c.body_text));
    }
}

TEST(DegenerateInput, SvgCleaningRefusesWhatIsNoPicture) {
    for (const auto& in : degenerate_inputs()) EXPECT_EQ(services::sharing::clean_svg(in), std::nullopt) << shown(in);
}

TEST(DegenerateInput, ZipReadersAnswerWithARefusal) {
    using namespace services;
    Clock clock;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("plk-degenerate-{}", ::getpid());
    std::filesystem::create_directories(dir);
    for (const auto& in : degenerate_inputs()) {
        auto opened = backup::PackageZip::open(in);
        if (auto* zip = std::get_if<backup::PackageZip>(&opened)) {
            EXPECT_EQ(zip->size(), 0u) << shown(in);
            EXPECT_EQ(zip->locate("manifest.json"), std::nullopt) << shown(in);
        }
        EXPECT_TRUE(std::holds_alternative<std::string>(backup::read_user_backup_package(in))) << shown(in);
        auto rehearsal = backup::run_restore_rehearsal(in, "pkg.zip", clock);
        if (auto* r = std::get_if<backup::RehearsalOutcome>(&rehearsal)) EXPECT_FALSE(r->view) << shown(in);

        if (auto zip = imports::open_import_zip(in)) EXPECT_TRUE(zip->entries.empty()) << shown(in);
        auto archive = imports::import_zip_archive(in, false);
        if (auto* out = std::get_if<imports::ImportParseOutcome>(&archive)) EXPECT_TRUE(out->drafts.empty()) << shown(in);
        EXPECT_TRUE(std::holds_alternative<std::string>(imports::import_epub(in, "book.epub"))) << shown(in);
        (void)imports::parse_import_source("auto", in, "notes.zip", {});

        auto path = dir / "pkg.zip";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << in;
        auto file = server_backup::ZipArchive::open(path);
        if (auto* zip = std::get_if<server_backup::ZipArchive>(&file)) EXPECT_EQ(zip->size(), 0u) << shown(in);
        EXPECT_EQ(server_backup::read_zip_entry_bytes(path, "manifest.json"), std::nullopt) << shown(in);
    }
    std::filesystem::remove_all(dir);
}

// The C libraries take names and labels as C strings; a NUL inside one must
// not make it the name or label that ends before the NUL.
TEST(DegenerateInput, NamesWithANulNameNothing) {
    using namespace services;
    const std::string bytes = test::zip_bytes({{"manifest.json", "{}"}, {"a", "x"}});
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("plk-nul-name-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto path = dir / "pkg.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto opened = backup::PackageZip::open(bytes);
    ASSERT_TRUE(std::holds_alternative<backup::PackageZip>(opened));
    const auto& zip = std::get<backup::PackageZip>(opened);
    auto file = server_backup::ZipArchive::open(path);
    ASSERT_TRUE(std::holds_alternative<server_backup::ZipArchive>(file));
    const auto& archive = std::get<server_backup::ZipArchive>(file);
    EXPECT_TRUE(zip.locate("manifest.json"));
    EXPECT_TRUE(archive.locate("manifest.json"));
    EXPECT_EQ(server_backup::read_zip_entry_bytes(path, "a"), "x");
    for (const auto& name : {"manifest.json\0"s, "manifest.json\0.bak"s, "a\0/../b"s, "\0"s}) {
        EXPECT_EQ(zip.locate(name), std::nullopt) << shown(name);
        EXPECT_EQ(archive.locate(name), std::nullopt) << shown(name);
        EXPECT_EQ(server_backup::read_zip_entry_bytes(path, name), std::nullopt) << shown(name);
    }
    std::filesystem::remove_all(dir);

    EXPECT_EQ(bookstore::encoding_for_label("gbk"), "GBK");
    for (const auto& label : {"gbk\0"s, "gbk\0utf-8"s, "utf-16le\0"s, "\0"s, " \0gbk"s})
        EXPECT_EQ(bookstore::encoding_for_label(label), std::nullopt) << shown(label);
    // A source whose charset is not a label reads its pages as UTF-8.
    EXPECT_EQ(bookstore::decode_bytes("\xC4\xE3", "gbk\0"s), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(bookstore::decode_bytes("\xC4\xE3", "gbk"), "\xE4\xBD\xA0");
}

TEST(DegenerateInput, TextDecodersGiveValidText) {
    using namespace services;
    const char* labels[] = {"", "utf-8", "gbk", "gb18030", "big5", "shift_jis", "utf-16le", "utf-16be", "windows-1252", "x-unknown"};
    for (const auto& in : degenerate_inputs()) {
        std::vector<std::string> texts = {
            imports::decode_import_text(in), imports::decode_text_lossy(in), imports::decode_cp437(in),
            imports::lower_unicode(in),      fetch::decode_html_bytes("", in), fetch::decode_html_bytes("text/html; charset=gbk", in),
            fetch::decode_utf32(in, fetch::ByteOrder::ByMark),
        };
        if (auto gbk = imports::decode_gbk_strict(in)) texts.push_back(*gbk);
        if (auto xml = xml::decode_xml_bytes(in)) texts.push_back(*xml);
        for (const char* label : labels) {
            texts.push_back(bookstore::decode_bytes(in, label));
            texts.push_back(bookstore::detect_page_charset(in, label, ""));
            if (auto t = xml::decode_with_label(label, in)) texts.push_back(*t);
            (void)bookstore::encode_text(in, label);
        }
        for (const auto& t : texts) EXPECT_TRUE(utf8::is_valid(t)) << shown(in) << " -> " << shown(t);
    }
    // A mark alone decodes to nothing.
    EXPECT_EQ(imports::decode_import_text("\xEF\xBB\xBF"), "");
    EXPECT_EQ(bookstore::detect_page_charset("\xEF\xBB\xBF", "", ""), "");
    EXPECT_EQ(bookstore::detect_page_charset("\xFF\xFE", "", ""), "");
    EXPECT_EQ(fetch::decode_html_bytes("", ""), "");
}

}  // namespace
}  // namespace pagelark
