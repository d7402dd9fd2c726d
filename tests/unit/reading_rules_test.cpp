/*
 * Pins the rules that the reading and ebook code applies to its input: text lengths, calendar
 * days, wrap-up fields, upload forms, file signatures and storage paths. Most tests walk a table
 * of inputs with the expected result, and calls that throw go through one helper that turns an
 * AppError into a "status text" string, so status and wording are compared together. The tests
 * share no state. Only the storage test writes to disk, and its steps depend on one another: it
 * saves a file, lists the folder, then deletes the file and the tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/py_fields.hpp"
#include "error.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/reading/ebook_form.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/reading/reading.hpp"
#include "services/reading/text_fields.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;
using namespace services::reading;
using services::clean_client_day;
using services::clean_optional_text;

// Runs fn and gives "ok" when it returns normally, or the status and message joined by a space,
// such as "422 tz 不能超过 64 字符". Only AppError is caught; another exception type escapes and fails
// the test instead of passing as a refusal.
std::string refusal(auto&& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return std::to_string(e.status()) + " " + e.text();
    }
    return "ok";
}

TEST(ReadingText, OptionalTextCountsBeforeTrimming) {
    EXPECT_EQ(clean_optional_text(std::nullopt, 10, "x"), std::nullopt);
    EXPECT_EQ(clean_optional_text(std::string("   "), 10, "x"), std::nullopt);
    // Ten characters here are thirty UTF-8 bytes, so a limit of 10 passes only if characters are
    // counted, not bytes.
    EXPECT_EQ(clean_optional_text(std::string("一二三四五六七八九十"), 10, "x"), "一二三四五六七八九十");
    // The ideographic space U+3000 is trimmed just like ASCII blanks and tabs.
    EXPECT_EQ(clean_optional_text(std::string("\u3000 ab \t"), 10, "x"), "ab");
    // The leading blank makes 11 characters. Trimming first would leave 10 and let the value
    // through, so this fixes the order: measure, then trim.
    EXPECT_EQ(refusal([] { clean_optional_text(std::string(" 2024-01-05"), 10, "client_day"); }),
              "422 client_day 不能超过 10 字符");
    EXPECT_EQ(refusal([] { clean_optional_text(std::string(65, 'z'), 64, "tz"); }), "422 tz 不能超过 64 字符");
}

TEST(ReadingText, ClientDayAndCalendarDays) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // A day that is not in the calendar becomes nullopt rather than an error. February 29 passes
    // in 2024, a leap year, and not in 2023; year 0 is refused. A day without zero padding comes
    // back as typed, so callers cannot count on the padded form.
    for (const Case& c : std::vector<Case>{{"2024-02-29", "2024-02-29"},
                                           {"2024-02-30", std::nullopt},
                                           {"2023-02-29", std::nullopt},
                                           {"2024-13-40", std::nullopt},
                                           {"yesterday", std::nullopt},
                                           {"2024-5-1", "2024-5-1"},
                                           {"2024/05/01", std::nullopt},
                                           {"0000-01-01", std::nullopt}}) {
        EXPECT_EQ(clean_client_day(c.in), c.out) << c.in;
    }
    // Length is the one thing that throws: 11 characters with the blank are refused before the day
    // is parsed.
    EXPECT_EQ(refusal([] { clean_client_day(std::string(" 2024-01-05")); }), "422 client_day 不能超过 10 字符");
    auto d = services::parse_calendar_day("2024-5-1");
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<unsigned>(d->month()), 5u);
    // The parser has no length limit in front of it here, so it must itself reject trailing text,
    // a five-digit year and an empty month.
    EXPECT_FALSE(services::parse_calendar_day("2024-05-01x"));
    EXPECT_FALSE(services::parse_calendar_day("12345-01-01"));
    EXPECT_FALSE(services::parse_calendar_day("2024--01"));
}

TEST(ReadingWrapup, ChecksInOrder) {
    // Starts from an input whose only filled field is an eight-character key, the shortest
    // allowed, so an answer other than "ok" comes from the edit alone.
    auto with = [](auto edit) {
        WrapupIn in;
        in.session_key = "abcdefgh";
        edit(in);
        return refusal([&] { validate_wrapup(in); });
    };
    struct Case {
        std::function<void(WrapupIn&)> edit;
        std::string answer;
    };
    // Rows that break two fields fix the order of the checks: page before percent, percent before
    // minutes, minutes before chapter, chapter before takeaway. The key's length is measured
    // untrimmed, so eight blanks pass the length check and fail as empty. The total 2147483648,
    // one above the 32-bit signed maximum, must get the range message and not the negative one, so
    // the field has to be wider than 32 bits.
    std::vector<Case> cases{
        {[](WrapupIn& w) { w.session_key = "abcdefg"; }, "422 session_key 长度需在 8~64 之间"},
        {[](WrapupIn& w) { w.session_key = std::string(65, 'k'); }, "422 session_key 长度需在 8~64 之间"},
        {[](WrapupIn& w) { w.session_key = "        "; }, "422 session_key 不能为空"},
        {[](WrapupIn& w) { w.session_key = "  abcdefgh  "; }, "ok"},
        {[](WrapupIn& w) { w.page = -1; w.percent = 101; }, "422 page / total 不能为负"},
        {[](WrapupIn& w) { w.total = -1; }, "422 page / total 不能为负"},
        {[](WrapupIn& w) { w.page = 0; w.total = 2147483647; }, "ok"},
        {[](WrapupIn& w) { w.total = 2147483648; }, "422 page / total 需在 0~2147483647 之间"},
        {[](WrapupIn& w) { w.percent = 100; w.minutes = 1440; }, "ok"},
        {[](WrapupIn& w) { w.percent = 101; w.minutes = 1441; }, "422 percent 需在 0~100 之间"},
        {[](WrapupIn& w) { w.percent = -1; }, "422 percent 需在 0~100 之间"},
        {[](WrapupIn& w) { w.minutes = 1441; }, "422 minutes 需在 0~1440 之间"},
        {[](WrapupIn& w) { w.minutes = -1; w.chapter = std::string(201, 'c'); }, "422 minutes 需在 0~1440 之间"},
        {[](WrapupIn& w) { w.chapter = std::string(201, 'c'); w.takeaway = std::string(501, 't'); },
         "422 chapter 不能超过 200 字符"},
        {[](WrapupIn& w) { w.takeaway = std::string(501, 't'); }, "422 takeaway 不能超过 500 字符"},
        {[](WrapupIn& w) { w.next_intent = std::string(301, 'n'); }, "422 next_intent 不能超过 300 字符"},
        {[](WrapupIn& w) { w.client_day = "2024-01-011"; }, "422 client_day 不能超过 10 字符"},
        {[](WrapupIn& w) { w.tz = std::string(65, 'z'); }, "422 tz 不能超过 64 字符"},
    };
    // The edits are functions and cannot be printed usefully, so the row index identifies a
    // failing case.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(with(cases[i].edit), cases[i].answer) << "case " << i;

    // The returned value carries the cleaned fields: key and chapter trimmed. The day has exactly
    // 10 characters, so it passes the length check, but month 13 turns it into nullopt without
    // refusing the wrap-up.
    WrapupIn in;
    in.session_key = "  abcdefgh  ";
    in.client_day = "2024-13-01";
    in.chapter = "  第一章 ";
    auto v = validate_wrapup(in);
    EXPECT_EQ(v.session_key, "abcdefgh");
    EXPECT_EQ(v.client_day, std::nullopt);
    EXPECT_EQ(v.chapter, "第一章");
}

TEST(EbookForm, LenientIntegers) {
    struct Case {
        std::string in;
        std::optional<long long> out;
    };
    // Underscores may stand only singly between digits, and a fraction is accepted only if it has
    // digits before and after the point and those after it are zeros. The two forms do not mix:
    // 1_000 and 12.0 parse, 1_2.0 does not.
    for (const Case& c : std::vector<Case>{{"1_000", 1000},
                                           {"12.0", 12},
                                           {"12.000", 12},
                                           {" \u3000 7 \n", 7},
                                           {"+5", 5},
                                           {"-3", -3},
                                           {"12.5", std::nullopt},
                                           {"12.", std::nullopt},
                                           {".0", std::nullopt},
                                           {"1_2.0", std::nullopt},
                                           {"1__0", std::nullopt},
                                           {"_1", std::nullopt},
                                           {"1_", std::nullopt},
                                           {"", std::nullopt},
                                           {"-", std::nullopt},
                                           {"abc", std::nullopt},
                                           {"0x10", std::nullopt}}) {
        auto got = parse_lax_int(c.in, IntText::lax_white_space);
        if (!c.out) {
            EXPECT_FALSE(got) << c.in;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional and must
            // not run when it is empty.
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(static_cast<long long>(*got), *c.out) << c.in;
        }
    }
    // Sixty nines far exceed the 128-bit signed maximum, about 1.7e38. The parser clamps to that
    // maximum instead of failing, so a later range check can still report the number as too large.
    auto huge = parse_lax_int(std::string(60, '9'), IntText::lax_white_space);
    ASSERT_TRUE(huge);
    // Compared inside EXPECT_TRUE so that gtest never has to print a 128-bit integer.
    EXPECT_TRUE(*huge == kInt128Max);
}

TEST(EbookForm, ContentTypeClassification) {
    struct Case {
        std::string header;
        FormKind kind;
        std::optional<std::string> boundary;
    };
    // Letter case is forgiven only in the header without parameters: MULTIPART/FORM-DATA matches,
    // while the mixed-case form followed by a boundary is Other. An empty quoted boundary stays an
    // empty string, distinct from nullopt for a missing one.
    for (const Case& c : std::vector<Case>{
             {"multipart/form-data; boundary=abc", FormKind::Multipart, "abc"},
             {"multipart/form-data; charset=x; boundary = \"a\\\\b\\\"c\" ", FormKind::Multipart, "ab\"c"},
             {"multipart/form-data; boundary=\"\"", FormKind::Multipart, ""},
             {"multipart/form-data;", FormKind::Multipart, std::nullopt},
             {"Multipart/Form-Data; boundary=abc", FormKind::Other, std::nullopt},
             {"MULTIPART/FORM-DATA", FormKind::Multipart, std::nullopt},
             {"  application/x-www-form-urlencoded ", FormKind::UrlEncoded, std::nullopt},
             {"application/x-www-form-urlencoded; charset=utf-8", FormKind::UrlEncoded, std::nullopt},
             {"application/json", FormKind::Other, std::nullopt},
             {"", FormKind::Other, std::nullopt},
         }) {
        auto got = classify_form_content_type(c.header);
        EXPECT_EQ(got.kind, c.kind) << c.header;
        EXPECT_EQ(got.boundary, c.boundary) << c.header;
    }
}

TEST(EbookForm, ValidationIssueLists) {
    auto text = [](std::string s) {
        FormValue v;
        v.text = std::move(s);
        return v;
    };
    auto file = [] {
        FormValue v;
        v.is_file = true;
        v.filename = "b.txt";
        v.size = 3;
        return v;
    };
    auto issues = [](const UploadForm& form) { return refusal([&] { validate_ebook_form(form); }); };

    // Both missing fields are reported in one answer, file before title. The text is compared byte
    // for byte, so key order and the lack of spaces in the JSON count too.
    EXPECT_EQ(issues({}), R"(422 [{"input":null,"loc":["body","file"],"msg":"Field required","type":"missing"},)"
                          R"({"input":null,"loc":["body","title"],"msg":"Field required","type":"missing"}])");
    // The list holds only the file issue: an empty title counts as present and has no minimum
    // length.
    EXPECT_EQ(issues({{"file", text("plain")}, {"title", text("")}}),
              R"(422 [{"ctx":{"error":{}},"input":"plain","loc":["body","file"],)"
              R"("msg":"Value error, Expected UploadFile, received: <class 'str'>","type":"value_error"}])");
    EXPECT_EQ(issues({{"file", file()}, {"title", text(std::string(201, 't'))}}),
              R"(422 [{"ctx":{"max_length":200},"input":")" + std::string(201, 't') +
                  R"(","loc":["body","title"],"msg":"String should have at most 200 characters","type":"string_too_long"}])");
    EXPECT_EQ(issues({{"file", file()}, {"title", text("t")}, {"chapters", text("12.5")}}),
              R"(422 [{"input":"12.5","loc":["body","chapters"],)"
              R"("msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}])");
    // The bounds on chapters are inclusive, 1 to 100000, so 0 and 100001 are the nearest values
    // refused, each with its own issue type.
    EXPECT_EQ(issues({{"file", file()}, {"title", text("t")}, {"chapters", text("0")}}),
              R"(422 [{"ctx":{"ge":1},"input":"0","loc":["body","chapters"],)"
              R"("msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])");
    EXPECT_EQ(issues({{"file", file()}, {"title", text("t")}, {"chapters", text("100001")}}),
              R"(422 [{"ctx":{"le":100000},"input":"100001","loc":["body","chapters"],)"
              R"("msg":"Input should be less than or equal to 100000","type":"less_than_equal"}])");
    // Issues gathered before a text field sent as a file are dropped for the 500.
    EXPECT_EQ(issues({{"title", file()}}), "500 `title` of the upload was sent as a file");

    // The title sits exactly on the 200 limit, chapters goes through the lenient integer parser ("
    // 1_000 " gives 1000), and an empty author stays an empty string.
    auto ok = validate_ebook_form({{"file", file()},
                                   {"title", text(std::string(200, 'x'))},
                                   {"chapters", text(" 1_000 ")},
                                   {"author", text("")},
                                   {"cover_url", text("")}});
    EXPECT_EQ(ok.chapters, 1000);
    EXPECT_EQ(ok.author, "");
    // Two hundred of these characters take 600 bytes, so the title limit must count characters.
    // The empty chapters text falls back to 1 instead of raising a parse issue.
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "书";
    EXPECT_EQ(validate_ebook_form({{"file", file()}, {"title", text(chinese)}, {"chapters", text("")}}).chapters, 1);
}

TEST(EbookStore, Extensions) {
    // Only the last path component counts: trailing slashes are dropped and a dot in a folder name
    // is ignored. A leading dot or a final dot yields no extension, and lowercasing covers letters
    // beyond ASCII.
    for (auto [name, ext] : std::vector<std::pair<std::string, std::string>>{{"Book.EPUB", "epub"},
                                                                             {"archive.tar.gz", "gz"},
                                                                             {".epub", ""},
                                                                             {"book.", ""},
                                                                             {"book", ""},
                                                                             {"C:\\books\\novel.fb2", "fb2"},
                                                                             {"dir.v2/book", ""},
                                                                             {"a/b.TXT//", "txt"},
                                                                             {"Ü.ÄZW3", "äzw3"}})
        EXPECT_EQ(ebook_extension(name), ext) << name;
}

TEST(EbookStore, ByteChecks) {
    // The marker sits at offset 60, which makes 68 bytes the shortest accepted input. The table
    // cuts it to 67 bytes, and also tries 68 bytes without the marker.
    std::string mobi(60, 'x');
    mobi += "BOOKMOBI";
    struct Case {
        std::string format;
        std::string bytes;
        // The check returns its reason instead of throwing; nullopt means the bytes were accepted.
        std::optional<std::string> refusal;
    };
    // For fb2 the "<" is accepted as the fourth byte, after three blanks or a three-byte BOM, and
    // refused as the fifth. The plkbook version is compared loosely, so 1, 1.0, "1", "1.0" and
    // true all pass while 2 does not. Formats txt and "" accept their bytes here without a
    // signature.
    for (const Case& c : std::vector<Case>{
             {"epub", "PK\x03\x04", std::nullopt},
             {"epub", "P", "Invalid EPUB file"},
             {"epub", "ZK", "Invalid EPUB file"},
             {"cbz", "PKzz", std::nullopt},
             {"cbz", "", "Invalid CBZ file"},
             {"mobi", mobi, std::nullopt},
             {"azw3", mobi, std::nullopt},
             {"prc", mobi.substr(0, 67), "Invalid MOBI/AZW3 file"},
             {"azw", std::string(68, 'x'), "Invalid MOBI/AZW3 file"},
             {"fb2", "<?xml", std::nullopt},
             {"fb2", "\xEF\xBB\xBF<", std::nullopt},
             {"fb2", "   <x", std::nullopt},
             {"fb2", "\xEF\xBB\xBF <", "Invalid FB2 file"},
             {"fb2", "    <", "Invalid FB2 file"},
             {"fb2", "\t\n", "Invalid FB2 file"},
             {"fb2", "", "Invalid FB2 file"},
             {"plkbook", R"({"format":"pagelark-ebook","version":1,"content":"x"})", std::nullopt},
             {"plkbook", R"({"format":"pagelark-ebook","version":"1","content":""})", std::nullopt},
             {"plkbook", R"({"format":"pagelark-ebook","version":"1.0","content":""})", std::nullopt},
             {"plkbook", R"({"format":"pagelark-ebook","version":true,"content":""})", std::nullopt},
             {"plkbook", R"({"format":"pagelark-ebook","version":1.0,"content":""})", std::nullopt},
             {"plkbook", R"({"format":"pagelark-ebook","version":2,"content":""})", "Invalid ebook file"},
             {"plkbook", R"({"format":"pagelark-ebook","version":1,"content":{}})", "Invalid ebook file"},
             {"plkbook", R"({"format":"other","version":1,"content":""})", "Invalid ebook file"},
             {"plkbook", R"([1])", "Invalid ebook file"},
             {"plkbook", "not json", "Invalid ebook file"},
             {"txt", "", std::nullopt},
             {"", "x", std::nullopt},
         }) {
        EXPECT_EQ(check_ebook_bytes(c.format, c.bytes), c.refusal) << c.format << " " << c.bytes;
    }
}

TEST(EbookStore, SaveAndPaths) {
    // The process id keeps test processes running at once out of each other's folder, and the
    // removal clears what an aborted run may have left under the same id.
    fs::path dir = fs::temp_directory_path() / ("ebook-store-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::string bytes = "hello";
    auto result = save_ebook_file(dir, CallerId{7}, bytes, "txt");
    std::string text;
    write_py_json(to_py(result), text, PyJsonStyle::Compact);
    // The SHA-256 of "hello" in lowercase hex; it serves both as the reported checksum and as the
    // stored file's name.
    const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    EXPECT_EQ(text, R"({"format":"txt","sha256":")" + sha + R"(","size":5,"version":1})");
    // Saving the same bytes again must succeed and land on the same name. The listing then expects
    // exactly one entry, which also shows that no temporary file stays behind.
    save_ebook_file(dir, CallerId{7}, bytes, "txt");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "ebooks" / "7")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{sha + ".txt"});

    // An empty file and an unsupported format get the same message as an oversized one.
    for (auto [format, size] : std::vector<std::pair<std::string, std::size_t>>{{"txt", 0}, {"pdf", 3}})
        EXPECT_EQ(refusal([&] { save_ebook_file(dir, CallerId{7}, std::string(size, 'a'), format); }),
                  "400 Invalid ebook file (maximum 100 MB)");
    // Takes a size rather than the bytes, so the limit can be tested on both sides without
    // allocating 100 MB. The limit itself is still allowed.
    EXPECT_EQ(refusal([] { check_ebook_store_input("txt", kEbookMaxBytes); }), "ok");
    EXPECT_EQ(refusal([] { check_ebook_store_input("txt", kEbookMaxBytes + 1); }),
              "400 Invalid ebook file (maximum 100 MB)");

    auto book = [](PyValue sha_v, PyValue format_v) {
        return make_py_object({{"sha256", std::move(sha_v)}, {"format", std::move(format_v)}});
    };
    // The path is built from the caller id, checksum and format alone: the ending follows the
    // book's format, epub, although the file saved above is txt.
    EXPECT_EQ(ebook_file_path("/d", CallerId{7}, book(PyValue(sha), PyValue("epub"))),
              fs::path("/d/ebooks/7/" + sha + ".epub"));
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Bad {
        PyValue book;
        std::string answer;
    };
    // A malformed or missing checksum and an unknown, missing or integer format read as a file
    // that is not there, 404. A checksum that is not a string, or a list as format, gives 500
    // instead. The uppercase and 63-character checksums show that only the full lowercase form is
    // taken.
    for (const Bad& b : std::vector<Bad>{
             {book(PyValue(upper), PyValue("epub")), "404 Ebook file not found"},
             {book(PyValue(sha.substr(1)), PyValue("epub")), "404 Ebook file not found"},
             {book(PyValue(std::int64_t{5}), PyValue("epub")), "500 the checksum of a book is not a string"},
             {make_py_object({{"format", PyValue("epub")}}), "404 Ebook file not found"},
             {book(PyValue(sha), PyValue("pdf")), "404 Ebook file not found"},
             {book(PyValue(sha), PyValue(std::int64_t{1})), "404 Ebook file not found"},
             {make_py_object({{"sha256", PyValue(sha)}}), "404 Ebook file not found"},
             {book(PyValue(sha), PyValue::array()), "500 the format of a book is a list"},
         })
        EXPECT_EQ(refusal([&] { ebook_file_path("/d", CallerId{7}, b.book); }), b.answer);

    // The order matters: the first call deletes the file, so the second finds nothing and returns
    // false. By then the folder is empty, and a plain filesystem remove would delete it; the
    // function must refuse and leave it in place.
    EXPECT_TRUE(remove_ebook_file(dir / "ebooks" / "7" / (sha + ".txt")));
    EXPECT_FALSE(remove_ebook_file(dir / "ebooks" / "7" / (sha + ".txt")));
    EXPECT_FALSE(remove_ebook_file(dir / "ebooks" / "7"));
    EXPECT_TRUE(fs::is_directory(dir / "ebooks" / "7"));
    fs::remove_all(dir);
}

TEST(EbookStore, ChecksumTextOfAnyValue) {
    // Values are spelled as Python's str() would give them, None and True rather than null and
    // true, and a string comes back without quotes or escaping.
    EXPECT_EQ(services::json_value_to_front_matter_text(PyValue()), "None");
    EXPECT_EQ(services::json_value_to_front_matter_text(PyValue(true)), "True");
    EXPECT_EQ(services::json_value_to_front_matter_text(PyValue(std::int64_t{12})), "12");
    EXPECT_EQ(services::json_value_to_front_matter_text(PyValue("ab%_")), "ab%_");
}

}  // namespace
}  // namespace pagelark
