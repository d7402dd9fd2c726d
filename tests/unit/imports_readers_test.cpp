// The pure parts of imports: request checks, text decoding, times, front
// matter, plain text chapters, drafts and the staging store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/validation.hpp"
#include "services/imports/import_checks.hpp"
#include "services/imports/import_draft.hpp"
#include "services/imports/import_readers.hpp"
#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {
namespace {

TEST(ImportChecks, ParseIntTextAndContentType) {
    // Surrounding whitespace is dropped, \x1c included, a single underscore may stand between
    // digits, and a fraction passes only when it is all zeros: 12.000 gives 12 but 12.5 gives
    // nothing. The literal "\x1c" "7" is split because the hex escape would otherwise take the 7
    // as a further digit.
    struct Case {
        std::string text;
        std::optional<long long> value;
    } cases[] = {{"12", 12},   {" +12 ", 12},  {"1_000", 1000},     {"1__0", {}}, {"_1", {}},  {"1_", {}},
                 {"12.000", 12}, {"12.", {}},  {"12.5", {}},       {"-3", -3},   {"", {}},    {"\x1c" "7", 7},
                 {"007", 7},   {"1e3", {}}};
    for (const auto& c : cases) {
        auto v = parse_int_text(c.text);
        EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v && c.value) EXPECT_EQ(static_cast<long long>(*v), *c.value) << c.text;
        // The report's path id reads its text the same way.
        std::vector<Issue> issues;
        EXPECT_EQ(read_path_int(c.text, "batch_id", issues, kBatchPathRules), v) << c.text;
        EXPECT_EQ(issues.size(), v ? 0u : 1u) << c.text;
    }
    // Past 64 bits the path's id is the nearest end, which names no batch.
    std::vector<Issue> issues;
    EXPECT_EQ(clamp_i64(*read_path_int("99999999999999999999", "batch_id", issues, kBatchPathRules)), INT64_MAX);
    EXPECT_EQ(clamp_i64(*read_path_int("-99999999999999999999", "batch_id", issues, kBatchPathRules)), INT64_MIN);

    // Quote marks of both kinds are stripped from the ends of the boundary, so "abc'" gives abc.
    // The parameter name is matched by case, unlike the media type, and an empty boundary is kept
    // apart from a missing one.
    auto ct = split_content_type(" Multipart/Form-Data ; charset=x; boundary=\"abc'\"");
    EXPECT_EQ(ct.media_type, "multipart/form-data");
    EXPECT_EQ(ct.boundary, std::optional<std::string>("abc"));
    EXPECT_EQ(split_content_type("multipart/form-data").boundary, std::nullopt);
    EXPECT_EQ(split_content_type("multipart/form-data; boundary=").boundary, std::optional<std::string>(""));
    EXPECT_EQ(split_content_type("multipart/form-data; Boundary=x").boundary, std::nullopt);
}

TEST(ImportText, Decoding) {
    EXPECT_EQ(decode_import_text("\xEF\xBB\xBFok"), "ok");
    EXPECT_EQ(decode_import_text("\xD6\xD0\xCE\xC4"), "中文");                // GBK / GB18030
    EXPECT_EQ(decode_import_text("\xFF\xFE\x2D\x4E\x87\x65"), "中文");        // UTF-16LE with its mark
    EXPECT_EQ(decode_import_text("\xFE\xFF\x4E\x2D\x65\x87"), "中文");        // UTF-16BE
    EXPECT_EQ(decode_import_text("a\xFF"), "a\xEF\xBF\xBD");                   // neither: U+FFFD
    EXPECT_EQ(decode_cp437("\x80\x81\xFF"), "Çü\u00A0");
    EXPECT_EQ(normalize_unicode_digits("٣.５x"), "3.5x");
    // Each Chinese character counts as a word: five of them, then it's, e-mail and 2024 make 8.
    EXPECT_EQ(count_words("你好世界啊 it's e-mail 2024"), 8);
    // The arrow is broken up because such text goes inside an HTML comment, which a plain -->
    // would end early.
    EXPECT_EQ(escape_comment_text("  x --> y  "), "x --\\> y");
}

TEST(ImportText, Times) {
    // The compact form with a time loses its Z: 20240102T030405Z is written without an offset,
    // while 2024-01-02 03:04:05Z ends in +00:00. Fractions of a second are dropped, and dates that
    // the calendar lacks, such as 30 February, give none.
    struct Case {
        std::string text, formatted;  // "" for none
    } cases[] = {
        {"20240102T030405Z", "2024-01-02T03:04:05"},
        {"２０２４０１０２T０３０４０５Z", "2024-01-02T03:04:05"},
        {"20240230T000000Z", ""},
        {"2024-01-02", "2024-01-02T00:00:00"},
        {"20240102", "2024-01-02T00:00:00"},
        {"2024-01", ""},
        {"2024", ""},
        {"2024-01-02T03:04:05.123+08:00", "2024-01-02T03:04:05+08:00"},
        {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05+00:00"},
        {"2024-01-02T03:04:05+0530", "2024-01-02T03:04:05+05:30"},
        {"2024-01-02T03:04+08", "2024-01-02T03:04:00+08:00"},
        {"2024-01-02T03:04:05+24:00", ""},
        {"2024-01-02T03", "2024-01-02T03:00:00"},
        {"2024-01-02T0304", "2024-01-02T03:04:00"},
        {"2024-01-02T03:04:05.", ""},
        {"+002024-01-02", "2024-01-02T00:00:00"},
        {"-002024-01-02", ""},
        {"2024-1-2 3:4:5", "2024-01-02T03:04:05"},
        {"2024/1/2 3:04", "2024-01-02T03:04:00"},
        {"2024/1/2 3:04:05", ""},
        {"2024/01/02", ""},
        {"２０２４-01-02", ""},
        {"2023-02-29", ""},
        {"2024-02-29", "2024-02-29T00:00:00"},
        {"  2024-01-02  ", "2024-01-02T00:00:00"},
        {"yesterday", ""},
    };
    for (const auto& c : cases) {
        auto t = parse_import_time(c.text);
        EXPECT_EQ(t ? format_import_time(*t) : "", c.formatted) << c.text;
    }
    // The first field of the offset is its minus sign, and the year is padded to four digits.
    ImportTime t{987, 1, 2, 3, 4, 5, ImportTime::Offset{true, 5, 30}};
    EXPECT_EQ(format_import_time(t), "0987-01-02T03:04:05-05:30");
}

TEST(ImportMarkdown, FrontMatterAndTitles) {
    // A title can come from the front matter or from a level-one heading; with neither, the file
    // name without folders and extension is used. The folder Def shows up where the front matter
    // names no categories.
    auto md = [](std::string_view name, std::string_view text) {
        return parse_markdown_import(name, text, false, {"Def"}, std::nullopt);
    };
    auto d = md("a.md", "---\ntitle: A\n---\n\n\nBody");
    EXPECT_EQ(d.title, "A");
    EXPECT_EQ(d.content, "Body");
    d = md("a.md", "---\nno close\nBody");
    EXPECT_EQ(d.content, "---\nno close\nBody");
    EXPECT_EQ(md("a.md", "---\nTITLE: B\n---\n").title, "B");
    EXPECT_EQ(md("a.md", "---\ntitle: 0\n---\n").title, "0");
    // False, a float zero and an empty string count as no title, though the integer 0 above is
    // kept as text.
    for (std::string v : {"false", "0.0", "\"\""}) EXPECT_EQ(md("stem.md", "---\ntitle: " + v + "\n---\n").title, "stem") << v;
    EXPECT_EQ(md("a.md", "x\r\n# Hello  \r\n").title, "Hello");
    EXPECT_EQ(md("a.md", "x\r\n# Hello\r\n").content, "x\r\n# Hello\r\n");
    EXPECT_EQ(md("notes/My Page.md", "## Sub\n#NoSpace").title, "My Page");
    // With the third argument true, a space and 32 hex digits at the end of the file name are cut
    // off before it becomes the title.
    EXPECT_EQ(parse_markdown_import("My Page 0123456789abcdef0123456789abcdef.md", "", true, {}, std::nullopt).title,
              "My Page");
    EXPECT_EQ(md("a.md", "---\ntags: a, b，c\n---\n").tags, "a,b,c");
    EXPECT_EQ(md("a.md", "---\ntags: [a, b]\n---\n").tags, "a,b");
    EXPECT_EQ(md("a.md", "---\ntags: [a,b]\n---\n").tags, "a,b");
    EXPECT_EQ(md("a.md", "---\ntags: 5\n---\n").tags, "");
    // A list gives one folder per item, while a plain value is a single folder even if it holds a
    // slash.
    EXPECT_EQ(md("a.md", "---\ncategories: [Work, Notes]\n---\n").path, (std::vector<std::string>{"Work", "Notes"}));
    EXPECT_EQ(md("a.md", "---\ncategories: Work/Notes\n---\n").path, (std::vector<std::string>{"Work/Notes"}));
    EXPECT_EQ(md("a.md", "x").path, (std::vector<std::string>{"Def"}));
    d = md("a.md", "---\nproperties:\n  color: red\n  size: 3\n  color: blue\ncreated: 2024-01-02 03:04\n---\n");
    ASSERT_TRUE(d.props);
    // A repeated key keeps its first position but takes the last value, so color stays ahead of
    // size and is blue.
    EXPECT_EQ(import_value_to_json_text(*d.props), R"({"color": "blue", "size": 3})");
    EXPECT_EQ(d.created, std::optional<std::string>("2024-01-02T03:04:00"));
    EXPECT_FALSE(md("a.md", "---\nproperties:\n  a: 1\nproperties:\n---\n").props);

    // Text that does not parse falls back to a string: [a and 1. stay as written, and so do 41
    // nines, which are not turned into a rounded number. Yet a lone [ gives an empty list.
    struct Value {
        std::string text, json;
    } values[] = {{"[", "[]"},         {"[a", "\"[a\""},    {"１２", "12"},       {"1.50", "1.5"},
                  {"1.", "\"1.\""},    {"true", "true"},    {"\"a\\\"b\\\\\\\\c\"", "\"a\\\"b\\\\\\\\c\""},
                  {std::string(41, '9'), "\"" + std::string(41, '9') + "\""}};
    for (const auto& v : values) EXPECT_EQ(import_value_to_json_text(parse_front_value(v.text)), v.json) << v.text;

    // Too many members, 41 here, give no props at all instead of a shortened set, and a single
    // member with a bad key or value gives none instead of an empty object.
    ImportValue::Object props;
    for (int i = 0; i < 41; ++i) props.emplace_back("k" + std::to_string(i), ImportValue(1));
    EXPECT_FALSE(build_import_props(props));
    EXPECT_FALSE(build_import_props({{std::string(65, 'k'), ImportValue(1)}}));
    EXPECT_FALSE(build_import_props({{"", ImportValue(1)}}));
    EXPECT_FALSE(build_import_props({{"k", ImportValue(std::string(501, 'x'))}}));
    EXPECT_FALSE(build_import_props({{"k", ImportValue::array({ImportValue(1)})}}));
}

TEST(ImportText, LineBreaksAndBlankRuns) {
    // squeeze_newlines counts only \n: three or more in a row become two, and a \r between them
    // breaks the run. parse_text_import turns \r\n and lone \r into \n first, so a\r\r\nb\r
    // becomes a, two breaks and b, with the last break trimmed.
    struct Case {
        std::string in, squeezed, text_content;
    } cases[] = {
        {"", "", ""},
        {"\n\n\n", "\n\n", ""},
        {"a\n\n\nb\n\n\n\n", "a\n\nb\n\n", "a\n\nb"},
        {"\n\n\n\na\nb\n\nc", "\n\na\nb\n\nc", "a\nb\n\nc"},
        {"a\r\r\nb\r", "a\r\r\nb\r", "a\n\nb"},
        {"\r\na\r\n\r\n\r\n\r\nb\r\n", "\r\na\r\n\r\n\r\n\r\nb\r\n", "a\n\nb"},
        {"a\rb\r\rc", "a\rb\r\rc", "a\nb\n\nc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(squeeze_newlines(c.in), c.squeezed) << c.in;
        EXPECT_EQ(parse_text_import(c.in, "t.txt").drafts[0].content, c.text_content) << c.in;
    }
}

TEST(ImportText, PlainTextChapters) {
    auto out = parse_text_import("前言\n第1章 开始\n正文一\n\n\n\n第二章\n正文二", "书.txt");
    ASSERT_EQ(out.drafts.size(), 1u);
    EXPECT_EQ(out.drafts[0].title, "书");
    // Once a chapter heading is found, the title goes on top and each heading becomes a page
    // marker; the text without headings below gets neither.
    EXPECT_EQ(out.drafts[0].content,
              "书\n\n前言\n\n<!-- plk:page:第1章 开始 -->\n\n正文一\n\n<!-- plk:page:第二章 -->\n\n正文二");
    EXPECT_EQ(parse_text_import("a\r\nb\rc\n\n\n\nd", "x.TXT").drafts[0].content, "a\nb\nc\n\nd");
    EXPECT_EQ(parse_text_import("x", ".txt").drafts[0].title, "导入的文本");
    EXPECT_EQ(parse_text_import("x", "a.txt.txt").drafts[0].title, "a.txt");
    // Headings are found on trimmed lines and are case sensitive, so chapter 4 stays text, as does
    // 第3章 with 31 letters after it, which is too long for a heading. A --> in a heading is escaped
    // so that it does not end its marker.
    auto headings = parse_text_import("   第十二回 大结局   \nChapter 3\nchapter 4\n第3章" + std::string(31, 'x') + "\n番外 -->", "b.txt");
    EXPECT_EQ(headings.drafts[0].content,
              "b\n\n<!-- plk:page:第十二回 大结局 -->\n\n<!-- plk:page:Chapter 3 -->\n\nchapter 4\n第3章" +
                  std::string(31, 'x') + "\n\n<!-- plk:page:番外 --\\> -->");
}

TEST(ImportDraft, LimitsAndStagedForm) {
    std::string content(300'001, 'a');
    auto d = new_import_draft(std::string(250, 'x'), content, "", {" Notes ", ".", "Notes", "", "a/b", ".."},
                              std::nullopt, std::nullopt, std::nullopt, "src");
    // size records the length before the cut, while content holds only what was kept.
    EXPECT_EQ(d.size, 300'001u);
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.content.size(), 300'000u);
    EXPECT_EQ(d.title.size(), 200u);
    // Names are trimmed, empty ones and dots are dropped, and a repeat is removed; a slash inside
    // a name does not split it.
    EXPECT_EQ(d.path, (std::vector<std::string>{"Notes", "a/b"}));
    EXPECT_EQ(normalize_folder_path({"1", "2", "3", "4", "5", "6", "7", "8"}).size(), 6u);

    ImportDraft f;
    f.title = "t";
    f.status = "failed";
    f.error = "e";
    // A failed draft writes its error and leaves this id out, as the expected text shows.
    f.note_id = 5;
    EXPECT_EQ(import_value_to_json_text(import_draft_to_value(f)),
              R"({"t": "t", "c": "", "tags": "", "path": [], "props": null, "cr": null, "up": null, "sz": 0, "tr": false, "src": "", "st": "failed", "err": "e"})");
    ImportDraft ok;
    ok.status = "ok";
    ok.time_preserved = 1;
    auto text = import_value_to_json_text(import_draft_to_value(ok));
    EXPECT_TRUE(text.ends_with(R"("src": "", "tp": 1, "st": "ok"})")) << text;
    // Reading is lenient: a title of the wrong type becomes empty, 2.0 passes as a whole size, 1.5
    // is no id and an empty props object counts as none. A props value of 0 is still kept.
    auto back = import_draft_from_value(parse_py_json(R"({"t": 5, "sz": 2.0, "nid": 1.5, "props": {}})").value);
    EXPECT_EQ(back.title, "");
    EXPECT_EQ(back.size, 2u);
    EXPECT_FALSE(back.note_id);
    EXPECT_FALSE(back.props);
    EXPECT_EQ(import_draft_from_value(parse_py_json(R"({"props": 0})").value).props, std::optional<ImportValue>(0));
}

TEST(ImportStaging, TokensExpiryAndCleanUp) {
    // The process id keeps parallel runs apart, and clearing the folder first removes what an
    // earlier run with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("plk-staging-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A bad token is a quiet miss on loading but an error on saving.
    for (std::string bad : {"", "a.b", "a/b", "a b", "é"}) {
        EXPECT_FALSE(staged_import_path(dir, bad)) << bad;
        EXPECT_FALSE(load_staged_import(dir, bad, now));
        EXPECT_THROW(save_staged_import(dir, bad, ImportValue::object(), now), AppError);
    }
    EXPECT_EQ(*staged_import_path(dir, "Ab-_9"), dir / "imports" / "Ab-_9.json");
    // Age is judged by the at value in the document, with one day inclusive: 86,400 seconds still
    // loads and 86,401 does not. A number held as text with spaces counts too; null does not.
    save_staged_import(dir, "fresh", make_py_object({{"at", now - 86'400}}), now);
    save_staged_import(dir, "stale", make_py_object({{"at", now - 86'401}}), now);
    save_staged_import(dir, "text", make_py_object({{"at", " " + std::to_string(static_cast<long long>(now)) + " "}}), now);
    save_staged_import(dir, "none", make_py_object({{"at", ImportValue()}}), now);
    EXPECT_TRUE(load_staged_import(dir, "fresh", now));
    EXPECT_FALSE(load_staged_import(dir, "stale", now));
    EXPECT_TRUE(load_staged_import(dir, "text", now));
    EXPECT_FALSE(load_staged_import(dir, "none", now));
    {
        // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
        // closed before the load. The trailing x makes it invalid JSON.
        std::ofstream(dir / "imports" / "junk.json") << "{} x";
    }
    EXPECT_FALSE(load_staged_import(dir, "junk", now));

    // 51 documents of less than a day: the next save keeps the 50 newest.
    std::filesystem::remove_all(dir / "imports");
    std::filesystem::create_directories(dir / "imports");
    auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Write times one second apart give a definite order from d100, the oldest, to d150.
    for (int i = 0; i < 51; ++i) {
        auto name = "d" + std::to_string(100 + i);
        std::ofstream(dir / "imports" / (name + ".json")) << "{}";
        std::filesystem::last_write_time(dir / "imports" / (name + ".json"), t0 + std::chrono::seconds(i));
    }
    std::ofstream(dir / "imports" / "old.tmp") << "x";
    // With t0 an hour back, this file is 26 hours old.
    std::filesystem::last_write_time(dir / "imports" / "old.tmp", t0 - std::chrono::hours(25));
    double real_now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    save_staged_import(dir, "newest", ImportValue::object(), real_now);
    std::size_t count = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "imports")) count += e.path().extension() == ".json";
    // The 51 files and the new one make 52, so the two oldest, d100 and d101, have to go.
    EXPECT_EQ(count, 50u);
    EXPECT_FALSE(std::filesystem::exists(dir / "imports" / "d100.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "imports" / "d101.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "imports" / "newest.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "imports" / "old.tmp"));
    // The checks above are EXPECT, so a failed one still gets here and the folder is removed.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pagelark::services::imports
