/*
 * Drives upload, download and removal of books under /api/ebooks and compares the reply with the
 * notes row and the files in the user's store folder. The helpers build a multipart body by hand,
 * send it as a given user and list what is left on disk, so a test can check both what was
 * answered and what was kept. Stored files are named by the SHA-256 of their content, which lets
 * several notes share one file; the later tests turn on that sharing. Exact folder listings rely
 * on a user from app().user() starting with no stored books.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "support/notes_batch_app.hpp"
#include "support/questions_app.hpp"
#include "support/reading_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;

ReadingApp& app() { return reading_app(); }

// The message is pasted in unescaped, so it must not hold quotes or backslashes that JSON would
// need escaped.
std::string detail(const std::string& message) { return R"({"detail":")" + message + "\"}"; }

// A zip archive holding the given entries, made with libzip.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The process id keeps parallel test processes apart. Calls within one process reuse the same
    // path, which works because the file is removed before returning; two threads must not call
    // this at once.
    fs::path path = fs::temp_directory_path() / ("reading-zip-" + std::to_string(::getpid()) + ".zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        // The final 0 leaves ownership of the buffer with the caller. libzip reads it at
        // zip_close, so the entries must stay alive and unchanged until then, which the reference
        // parameter ensures within this call.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    // The archive is written to disk here, so the file can be read back only after this succeeds.
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return out;
}

std::string epub() { return zip_bytes({{"mimetype", "application/epub+zip"}, {"OEBPS/a.xhtml", "<html/>"}}); }

// One form field. A set filename, even an empty one, makes it a file part; an empty name leaves
// the name parameter out of the header altogether.
struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename{};
};

const std::string kBoundary = "----reading-boundary";

// Encodes the parts in the given order, repeated names included. With boundary B, a title of t
// becomes --B, the Content-Disposition line, an empty line, t, and then the closing --B--, with
// CRLF line ends. Names and filenames go in unescaped, so a backslash in a filename reaches the
// server as it is.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data";
        if (!p.name.empty()) out += "; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.filename) out += "Content-Type: application/octet-stream\r\n";
        out += "\r\n" + p.data + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

// The header must name the same boundary that multipart uses by default, or the body could not be
// split into parts.
TestResponse upload(const ReadingApp::User& u, const std::vector<Part>& parts) {
    return app().send_body("POST", "/api/ebooks", u, multipart(parts), "multipart/form-data; boundary=" + kBoundary);
}

// Sends the file part before the title. An empty title is still sent as an empty field, which
// differs from leaving the field out.
TestResponse upload_file(const ReadingApp::User& u, const std::string& filename, const std::string& bytes,
                         const std::string& title = "书") {
    return upload(u, {{"file", bytes, filename}, {"title", title}});
}

fs::path user_dir(std::int64_t user) { return app().data_dir / "ebooks" / std::to_string(user); }

// File names in the user's store folder, sorted, space-separated.
std::string stored_files(std::int64_t user) {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist yields no entries instead of throwing, so
    // a user who has stored nothing gets an empty string.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(user_dir(user), ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable as text.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

std::string file_path(std::int64_t note) { return "/api/ebooks/" + id_text(note) + "/file"; }

TEST(EbookUpload, StoresTheFileAndDescribesTheBook) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    const std::string bytes = epub();
    const std::string sha = services::sha256_hex(bytes);
    // The form repeats title to show that the last one wins, carries an unknown field that must
    // not matter, and writes the chapter count with an underscore: 1_000 is stored as 1000.
    auto res = upload(u, {{"title", "旧标题"},
                          {"file", bytes, "Book.EPUB"},
                          {"title", "三体"},
                          {"author", "刘慈欣"},
                          {"chapters", "1_000"},
                          {"ignored", "x"},
                          {"cover_url", "/uploads/users/" + id_text(u.id) + "/c.png"}});
    ASSERT_EQ(res.status, 201) << res.body;
    auto note = json_int(res.body, "id");
    auto ref = sql_text("SELECT client_ref FROM notes WHERE id = " + id_text(note));
    // The pattern adds up to 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits: a version 4 UUID
    // without hyphens, with the 4 and the 8, 9, a or b at their fixed places.
    EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << ref;
    // Compared as text, so the alphabetical key order and the absence of spaces are part of the
    // expectation. The name keeps its upper-case extension while the format is lowercase.
    const std::string book = R"({"author":"刘慈欣","chapters":1000,"format":"epub","name":"Book.EPUB","server_id":)" +
                             id_text(note) + R"(,"server_ref":")" + ref + R"(","sha256":")" + sha + R"(","size":)" +
                             std::to_string(bytes.size()) + R"(,"version":1})";
    EXPECT_EQ(sql_text("SELECT properties FROM notes WHERE id = " + id_text(note)), R"({"ebook":)" + book + "}");
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', category, '|', icon, '|', content, '|', cover_url) FROM notes "
                       "WHERE id = " +
                       id_text(note)),
              "三体|bookshelf|📖||/uploads/users/" + id_text(u.id) + "/c.png");
    // The reply must carry the same properties text as the database row.
    EXPECT_NE(res.body.find(R"("properties":{"ebook":)" + book + "}"), std::string::npos) << res.body;
    EXPECT_EQ(stored_files(u.id), sha + ".epub");

    // Download: the stored bytes with the fixed headers.
    auto down = app().send("GET", file_path(note), u);
    ASSERT_EQ(down.status, 200) << down.body;
    EXPECT_EQ(down.body, bytes);
    EXPECT_EQ(down.header("content-type"), "application/octet-stream");
    // The offered filename is built from the note id and format, not from the uploaded name.
    EXPECT_EQ(down.header("content-disposition"), "attachment; filename=\"book-" + id_text(note) + ".epub\"");
    EXPECT_EQ(down.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(down.header("cache-control"), "private, no-store");
    EXPECT_EQ(down.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(down.header("etag"), "\"" + sha + "\"");
    // A missing header turns into an empty string, which fails the pattern. Only the shape of the
    // date is checked, since its value depends on when the test runs.
    EXPECT_TRUE(std::regex_match(std::string(down.header("last-modified").value_or("")),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")));

    // The same file again: a second note sharing the one stored file.
    auto again = upload_file(u, "copy.epub", bytes);
    ASSERT_EQ(again.status, 201);
    auto second = json_int(again.body, "id");
    // Same content does not mean same note: the id and client_ref must differ while the folder
    // listing stays unchanged.
    EXPECT_NE(second, note);
    EXPECT_NE(sql_text("SELECT client_ref FROM notes WHERE id = " + id_text(second)), ref);
    EXPECT_EQ(stored_files(u.id), sha + ".epub");
}

TEST(EbookUpload, FormatChecksAndSizes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // The marker BOOKMOBI sits at offset 60, after 60 zero bytes, for 68 bytes in all. Cutting the
    // text to 67 bytes loses the last letter, so that case is refused while the full text passes
    // as azw3.
    std::string mobi(60, '\0');
    mobi += "BOOKMOBI";
    // The refusal text is compared only when the status is 400, so accepted cases leave it empty.
    struct Case {
        std::string filename;
        std::string bytes;
        int status;
        std::string refusal;
    };
    // Content that does not fit a known extension gets a message naming the format. An unknown or
    // absent extension, a name that is nothing but an extension, and an empty txt get the general
    // message, which mentions the size limit although these files are tiny. Accepted cases include
    // a byte order mark before the FictionBook tag and a plkbook version given as the string "1";
    // content that is an object instead of a string is refused.
    for (const Case& c : std::vector<Case>{
             {"a.epub", "ZZZZ", 400, "Invalid EPUB file"},
             {"a.cbz", "", 400, "Invalid CBZ file"},
             {"a.mobi", mobi.substr(0, 67), 400, "Invalid MOBI/AZW3 file"},
             {"a.fb2", "    <x/>", 400, "Invalid FB2 file"},
             {"a.plkbook", R"({"format":"pagelark-ebook","version":1,"content":{}})", 400, "Invalid ebook file"},
             {"archive.tar.gz", "x", 400, "Invalid ebook file (maximum 100 MB)"},
             {"book", "x", 400, "Invalid ebook file (maximum 100 MB)"},
             {".epub", "PK", 400, "Invalid ebook file (maximum 100 MB)"},
             {"empty.txt", "", 400, "Invalid ebook file (maximum 100 MB)"},
             {"a.txt", "x", 201, ""},
             {"a.azw3", mobi, 201, ""},
             {"C:\\books\\novel.fb2", "\xEF\xBB\xBF<FictionBook/>", 201, ""},
             {"comic.CBZ", zip_bytes({{"1.png", "png"}}), 201, ""},
             {"own.plkbook", R"({"format":"pagelark-ebook","version":"1","content":"正文"})", 201, ""},
         }) {
        auto res = upload_file(u, c.filename, c.bytes);
        EXPECT_EQ(res.status, c.status) << c.filename << " " << res.body;
        if (c.status == 400) EXPECT_EQ(res.body, detail(c.refusal)) << c.filename;
    }
    // Joining by id gives upload order, so this also shows that refused uploads left no note and
    // that a Windows path is kept whole as the name.
    auto names = sql_text("SELECT GROUP_CONCAT(JSON_VALUE(properties, '$.ebook.name') ORDER BY id SEPARATOR '|') "
                          "FROM notes WHERE user_id = " +
                          id_text(u.id));
    EXPECT_EQ(names, "a.txt|a.azw3|C:\\books\\novel.fb2|comic.CBZ|own.plkbook");
    // Refused uploads leave nothing: five stored books, no temporary file.
    auto files = stored_files(u.id);
    // Names are joined by single spaces, so five files give four spaces.
    EXPECT_EQ(std::count(files.begin(), files.end(), ' '), 4) << files;
    EXPECT_EQ(files.find(".tmp"), std::string::npos) << files;
}

TEST(EbookUpload, TheHundredMebibyteLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // 100 * 1024 * 1024 = 104,857,600 bytes, the largest size accepted. The next upload is a
    // single byte longer.
    std::string bytes(104'857'600, 'a');
    auto ok = upload_file(u, "big.txt", bytes);
    EXPECT_EQ(ok.status, 201) << ok.body;
    bytes.push_back('b');
    auto refused = upload_file(u, "bigger.txt", bytes);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, detail("Invalid ebook file (maximum 100 MB)"));
    // The hash is taken from a fresh string because bytes now has the extra b at its end.
    EXPECT_EQ(stored_files(u.id), services::sha256_hex(std::string(104'857'600, 'a')) + ".txt");
    // Clears the 100 MiB file from the disk once the listing has been checked.
    fs::remove_all(user_dir(u.id));
}

TEST(EbookUpload, FormReading) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Both missing fields are reported in one reply, file before title.
    const std::string two_missing =
        R"({"detail":[{"input":null,"loc":["body","file"],"msg":"Field required","type":"missing"},)"
        R"({"input":null,"loc":["body","title"],"msg":"Field required","type":"missing"}]})";
    struct Case {
        std::string content_type;
        std::string body;
        int status;
        std::string answer;
    };
    const std::string form = multipart({{"title", "t"}});
    // In the first case the body does hold a title, yet both fields are expected as missing: with
    // that mixed-case type the fields are not read. An upper-case type without a boundary still
    // reaches the boundary check. The urlencoded case sends file as text, where the plus sign
    // decodes to a space, so the error shows the input "plain text". A title sent as a file part
    // ends in the general 500 reply.
    for (const Case& c : std::vector<Case>{
             {"Multipart/Form-Data; boundary=" + kBoundary, form, 422, two_missing},
             {"MULTIPART/FORM-DATA", form, 400, detail("Missing boundary in multipart.")},
             {"multipart/form-data; boundary=\"\"", form, 400, detail("Missing boundary in multipart.")},
             {"application/json", "{}", 422, two_missing},
             {"multipart/form-data; boundary=" + kBoundary, "garbage", 400, detail("There was an error parsing the body")},
             {"multipart/form-data; boundary=" + kBoundary, multipart({{"", "x"}}), 400,
              R"({"detail":"The Content-Disposition header field \"name\" must be provided."})"},
             {"application/x-www-form-urlencoded", "file=plain+text&title=%E4%B9%A6", 422,
              R"({"detail":[{"ctx":{"error":{}},"input":"plain text","loc":["body","file"],)"
              R"("msg":"Value error, Expected UploadFile, received: <class 'str'>","type":"value_error"}]})"},
             {"multipart/form-data; boundary=" + kBoundary, multipart({{"file", "x", "a.txt"}, {"title", "t", "t.txt"}}),
              500, R"({"detail":"服务器内部错误，请稍后重试"})"},
         }) {
        auto res = app().send_body("POST", "/api/ebooks", u, c.body, c.content_type);
        EXPECT_EQ(res.status, c.status) << c.content_type;
        EXPECT_EQ(res.body, c.answer) << c.content_type;
    }
    // A quoted boundary with backslashes; the later title wins; bytes that are not UTF-8 read as Latin-1.
    auto res = app().send_body("POST", "/api/ebooks", u,
                               multipart({{"title", "first"}, {"file", "x", "a.txt"}, {"title", "caf\xE9"}}, "ab-cd"),
                               "multipart/form-data; boundary=\"a\\b\\-cd\"");
    // The header's quoted value a\b\-cd equals the body's delimiter ab-cd once the backslashes are
    // dropped; otherwise no part would be found.
    ASSERT_EQ(res.status, 201) << res.body;
    // The lone byte E9 is not valid UTF-8, and in Latin-1 it is é.
    EXPECT_EQ(sql_text("SELECT title FROM notes WHERE id = " + id_text(json_int(res.body, "id"))), "café");
    EXPECT_EQ(stored_files(u.id).find(".tmp"), std::string::npos);
}

TEST(EbookUpload, CoverUrlsOutsideTheCallersUploadsAreDropped) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto own = "/uploads/users/" + id_text(u.id) + "/";
    // A cover is kept when it is a plain path below the caller's own upload folder, subfolders
    // included. Another user's folder, dot segments, percent-encoded dots and a full URL are
    // dropped. Dropping does not refuse the upload: the book is still created with 201 and the
    // column reads back as null.
    for (auto [cover, kept] : std::vector<std::pair<std::string, bool>>{
             {own + "c.png", true},
             {own + "covers/c.png", true},
             {"/uploads/users/" + id_text(u.id + 1) + "/c.png", false},
             {own + "../" + id_text(u.id + 1) + "/x.png", false},
             {own + "./c.png", false},
             {own + "%2e%2e/" + id_text(u.id + 1) + "/x.png", false},
             {"https://example.com" + own + "c.png", false}}) {
        auto res = upload(u, {{"file", "x", "a.txt"}, {"title", "t"}, {"cover_url", cover}});
        ASSERT_EQ(res.status, 201) << res.body;
        EXPECT_EQ(sql_text("SELECT cover_url FROM notes WHERE id = " + id_text(json_int(res.body, "id"))),
                  kept ? cover : "<null>")
            << cover;
    }
}

TEST(EbookUpload, FailuresLeaveNoFileBehind) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // An empty title is refused before the file is stored.
    auto untitled = upload_file(u, "a.txt", "abc", "");
    EXPECT_EQ(untitled.status, 500);
    EXPECT_EQ(stored_files(u.id), "");

    // A failure after the store removes the file it created ...
    sql_exec("CREATE TRIGGER ebook_note_fails BEFORE UPDATE ON notes FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    // The trigger fires on updates and lets inserts through, so the upload gets as far as updating
    // its note before it fails.
    auto failed = upload_file(u, "a.txt", "abc");
    // The trigger affects the whole notes table, so it is dropped before any check; left behind,
    // it would break later updates and the second CREATE TRIGGER of the same name.
    sql_exec("DROP TRIGGER ebook_note_fails");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(stored_files(u.id), "");

    // ... but not a file another book already had.
    ASSERT_EQ(upload_file(u, "a.txt", "abc").status, 201);
    sql_exec("CREATE TRIGGER ebook_note_fails BEFORE UPDATE ON notes FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    // Content and extension match the book already stored, so this upload maps to the existing
    // file, and its cleanup must leave that file alone.
    failed = upload_file(u, "b.txt", "abc");
    sql_exec("DROP TRIGGER ebook_note_fails");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(stored_files(u.id), services::sha256_hex("abc") + ".txt");
}

TEST(EbookUpload, RateLimitPerUser) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Uses up the allowance of 30 directly in the app's own limiter, which is quicker than 30
    // uploads. The key must match the one the upload route uses, or the next upload would be
    // accepted.
    for (int i = 0; i < 30; ++i)
        services::check_rate_limit(*app().process().rate_limiter, "ebookupload:u:" + id_text(u.id), 30, 600);
    auto res = upload_file(u, "a.txt", "x");
    EXPECT_EQ(res.status, 429);
    EXPECT_TRUE(res.header("retry-after"));
    // The key contains the user id, so another user is not held back.
    EXPECT_EQ(upload_file(app().user(), "a.txt", "x").status, 201);
}

TEST(EbookFiles, DownloadAndRemovalRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto other = app().user();
    auto book = json_int(upload_file(u, "a.txt", "hello").body, "id");
    // These notes each hit a different refusal: another user's book, no properties, an ebook value
    // that is an array, a checksum of 64 characters in upper case, a numeric checksum, properties
    // that are not an object, and a note in the trash.
    auto theirs = reading_note(other.id, "他的", R"({"ebook":{"sha256":"x","format":"txt"}})");
    auto plain = reading_note(u.id, "无书", std::nullopt);
    auto no_book = reading_note(u.id, "无书", R"({"ebook":[1]})");
    auto broken = reading_note(u.id, "坏", R"({"ebook":{"sha256":")" + std::string(64, 'A') + R"(","format":"txt"}})");
    auto numeric = reading_note(u.id, "坏", R"({"ebook":{"sha256":5,"format":"txt"}})");
    auto not_object = reading_note(u.id, "坏", "[1]");
    auto trashed = test_db().insert_note({.user_id = u.id, .deleted_at = std::string("2024-01-01 00:00:00")});
    const std::string path_issue =
        R"({"detail":[{"input":"abc","loc":["path","note_id"],)"
        R"("msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})";
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // Both methods must refuse alike. Because each case is refused, the DELETE round removes
    // nothing and the book uploaded above can still be read afterwards.
    for (const std::string method : {"GET", "DELETE"}) {
        // Twenty nines do not fit a signed 64-bit integer, whose maximum has 19 digits, yet the
        // answer is 404 and not the 422 given for abc. Foreign and trashed notes get the same 404,
        // so the reply does not reveal that they exist.
        for (const Case& c : std::vector<Case>{
                 {"/api/ebooks/abc/file", 422, path_issue},
                 {"/api/ebooks/" + std::string(20, '9') + "/file", 404, detail("Book not found")},
                 {file_path(theirs), 404, detail("Book not found")},
                 {file_path(trashed), 404, detail("Book not found")},
                 {file_path(plain), 409, detail("Book needs migration; refresh the bookshelf")},
                 {file_path(no_book), 409, detail("Book needs migration; refresh the bookshelf")},
                 {file_path(broken), 404, detail("Ebook file not found")},
                 {file_path(numeric), 500, R"({"detail":"服务器内部错误，请稍后重试"})"},
                 {file_path(not_object), 500, R"({"detail":"服务器内部错误，请稍后重试"})"},
             }) {
            auto res = app().send(method, c.path, u);
            EXPECT_EQ(res.status, c.status) << method << " " << c.path;
            EXPECT_EQ(res.body, c.body) << method << " " << c.path;
        }
    }
    // A lenient note id reads the same note.
    EXPECT_EQ(app().send("GET", "/api/ebooks/" + id_text(book) + ".0/file", u).body, "hello");
    EXPECT_EQ(app().send("GET", file_path(book), ReadingApp::User{0, "x"}).status, 401);
}

TEST(EbookFiles, RemovalWhileOtherBooksUseTheFile) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto a = json_int(upload_file(u, "a.txt", "shared").body, "id");
    auto b = json_int(upload_file(u, "b.txt", "shared").body, "id");
    // Neither a properties text that is no JSON nor a look-alike checksum counts as a user.
    reading_note(u.id, "x", "not json " + services::sha256_hex("shared"));
    // The checksum followed by an X contains the real one as a substring, so a plain text search
    // would count this note as a user; the values have to be compared whole.
    reading_note(u.id, "y", R"({"ebook":{"sha256":")" + services::sha256_hex("shared") + R"(X"}})");
    // Each of the two is blocked by the other, so neither DELETE changes anything.
    for (auto note : {a, b}) {
        auto res = app().send("DELETE", file_path(note), u);
        EXPECT_EQ(res.status, 409);
        EXPECT_EQ(res.body, detail("Other books still use this file; remove them first"));
    }
    // Moving b to the trash stops it from counting, which leaves a as the last user of the file.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(b));
    auto removed = app().send("DELETE", file_path(a), u);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"deleted":true,"note_id":)" + id_text(a) + "}");
    EXPECT_EQ(stored_files(u.id), "");
    // Removal takes the file but leaves the trashed note's book data in place.
    EXPECT_NE(sql_text("SELECT properties FROM notes WHERE id = " + id_text(b)).find("\"sha256\""), std::string::npos);
    // The note still names its checksum after the removal, so a second DELETE and a GET both
    // report a missing file instead of an unknown book.
    for (const std::string method : {"DELETE", "GET"})
        EXPECT_EQ(app().send(method, file_path(a), u).body, detail("Ebook file is missing on the server")) << method;

    // A live note whose properties are a JSON array fails the removal.
    auto c = json_int(upload_file(u, "c.txt", "third").body, "id");
    // The array holds the checksum text of the book being removed, unlike the notes added earlier,
    // which mention the one for "shared".
    reading_note(u.id, "z", "[\"" + services::sha256_hex("third") + "\"]");
    EXPECT_EQ(app().send("DELETE", file_path(c), u).status, 500);
}

TEST(EbookFiles, RemovalAndUploadOfTheSameContentTakeTurns) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    const std::string sha = services::sha256_hex("race");
    // Repeated because the order in which the two requests run can differ from round to round.
    for (int round = 0; round < 12; ++round) {
        auto first = json_int(upload_file(u, "a.txt", "race").body, "id");
        // The lambdas capture by reference, so first and u must outlive the calls. Answers come
        // back in the order of this list: 0 is the removal, 1 the upload.
        std::vector<std::function<TestResponse()>> calls{
            [&] { return app().send("DELETE", file_path(first), u); },
            [&] { return upload_file(u, "again.txt", "race"); },
        };
        auto answers = q_send_together(calls);
        ASSERT_EQ(answers[1].status, 201) << answers[1].body;
        // 200 means the removal ran before the new book counted as a user of the file; 409 means
        // the new book was already there.
        ASSERT_TRUE(answers[0].status == 200 || answers[0].status == 409) << answers[0].body;
        // The new book's file is there whichever came first.
        EXPECT_EQ(stored_files(u.id), sha + ".txt") << "round " << round;
        // Without this, the live book from this round would make the next removal answer 409 every
        // time, and the race would no longer be tested. The file itself stays, and the next
        // round's first upload shares it.
        sql_exec("UPDATE notes SET deleted_at = NOW() WHERE user_id = " + id_text(u.id));
    }
}

}  // namespace
}  // namespace pagelark::test
