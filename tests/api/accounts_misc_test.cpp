// Avatar upload and removal (with the multipart reader), the password body
// reader and account deletion, against the real database.
#include "accounts_fixture.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "http/multipart.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/account_deletion.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The eight bytes of the PNG signature followed by plain text: enough for the upload's content
// check, though no real picture. kPng and kPng2 differ in their last byte, so their content hashes
// differ too.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels-1";
const std::string kPng2 = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels-2";
// A hex escape swallows all hex digits after it; the "j" is none, so \xE0 ends where it should.
// Keep that in mind when changing the text.
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg";

// One part of a form body. A part with a filename is sent as a file, one without as a plain text
// field; the upload route answers the two differently.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

const std::string kBoundary = "----plkBoundary7MA4YWxk";

// Writes names, filenames and data exactly as given, without escaping, so a test can put its own
// backslashes and quotes on the wire. An empty list gives just the closing delimiter.
std::string multipart(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
        // The first CRLF makes the blank line that ends the headers. The last one belongs to the
        // delimiter that follows, so a reader must not count it as data: "1" is sent as "1\r\n--"
        // and read back as "1".
        out += "\r\n" + p.data + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

Part file_part(std::string data, std::string type = "image/png", std::string filename = "a.png") {
    return Part{"file", std::move(filename), std::move(type), std::move(data)};
}

// Works for answers whose detail is a string. The 422 answers carry a list there, on which
// as_string() throws, so tests compare their whole body instead.
std::string detail(const TestResponse& r) { return std::string(parse_json(r.body).at("detail").as_string()); }

class Misc : public AccountsTest {
protected:
    // The body is always built with kBoundary; content_type changes the header alone, so the two
    // can be made to disagree.
    TestResponse upload(const std::string& token, const std::vector<Part>& parts,
                        std::string content_type = "multipart/form-data; boundary=" + kBoundary) {
        return send(TestRequest("POST", "/api/auth/avatar").body(multipart(parts), content_type), token);
    }
    TestResponse delete_account(const std::string& token, const std::string& body,
                                std::string content_type = "application/json") {
        return send(TestRequest("POST", "/api/auth/delete-account").body(body, content_type), token);
    }
    std::string avatar_of(std::int64_t id) {
        // COALESCE turns a missing avatar into an empty string, so the value can be fetched as a
        // plain std::string.
        return scalar<std::string>("SELECT COALESCE(avatar_url, '') FROM users WHERE id = ?", id);
    }
    // Cuts the nine characters of "/uploads/", so "/uploads/users/3/a.png" becomes
    // upload_dir_/users/3/a.png. The leading slash has to go: joining a path with an absolute one
    // would drop upload_dir_. A url shorter than nine characters makes substr throw.
    fs::path stored(const std::string& url) { return upload_dir_ / url.substr(std::string("/uploads/").size()); }
};

TEST(Multipart, ParsesPartsAndRefusesMalformedBodies) {
    // The second part holds a line break inside its data, which must not be taken for the end of
    // the part, and a filename sent as f\"q.txt, which must come back with the backslash removed.
    auto ok = multipart({{"a", std::nullopt, std::nullopt, "1"}, file_part("x\r\ny", "text/plain", "f\\\"q.txt")});
    http::MultipartForm form;
    // parse_multipart gives a value that tests false on success and true on refusal, hence
    // ASSERT_FALSE for a good body.
    ASSERT_FALSE(http::parse_multipart(ok, kBoundary, form));
    ASSERT_EQ(form.parts.size(), 2u);
    EXPECT_EQ(form.parts[0].name, "a");
    EXPECT_EQ(form.parts[0].data, "1");
    EXPECT_FALSE(form.parts[0].filename);
    EXPECT_EQ(form.parts[1].filename, "f\"q.txt");
    EXPECT_EQ(form.parts[1].content_type, "text/plain");
    EXPECT_EQ(form.parts[1].data, "x\r\ny");

    // Complete headers of one part, so the case that uses it fails for its missing closing
    // delimiter and for nothing earlier.
    std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    struct Case {
        std::string body;
    } bad[] = {
        {""},
        {"no boundary at all"},
        {head + "data without end"},
        {"--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\""},
        {"--" + kBoundary + "\r\nbroken header\r\n\r\nx\r\n--" + kBoundary + "--"},
        {"--" + kBoundary + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--" + kBoundary + "--"},
        {"--" + kBoundary + "junk\r\n\r\nx\r\n--" + kBoundary + "--"},
        {"--" + kBoundary + "\r\n" + std::string(20000, 'h') + ": v\r\n\r\nx\r\n--" + kBoundary + "--"},
    };
    // In order: empty, no delimiter, no end, headers cut short, a header without a colon, a
    // disposition other than form-data, text glued to the delimiter, and a header name of 20000
    // bytes. The message is cut to 80 characters because of that last one.
    for (const auto& c : bad) EXPECT_TRUE(http::parse_multipart(c.body, kBoundary, form)) << c.body.substr(0, 80);

    // Every cut and every single-byte change of a valid body: no crash, and
    // every part stays inside the body.
    std::string full = multipart({{"a", std::nullopt, std::nullopt, "1"}, file_part("\r\n--x", "image/png", "p.png")});
    // Compares addresses, not contents: part.data is a view into the body that was parsed, so a
    // form may be read only while that body is alive. The end is compared with one past the last
    // byte, which lets a part reach the end of the body.
    auto inside = [](std::string_view body, const http::MultipartForm& f) {
        for (const auto& part : f.parts)
            if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size())
                return false;
        return true;
    };
    // Goes from the empty body to the full one, hence <=. The file's data starts with "\r\n--",
    // like a delimiter, so some cuts end in the middle of that lookalike. The parser's verdict is
    // not checked here, just where its parts lie.
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        std::string body = full.substr(0, cut);
        http::parse_multipart(body, kBoundary, form);
        ASSERT_TRUE(inside(body, form)) << cut;
    }
    for (std::size_t i = 0; i < full.size(); ++i) {
        // These bytes carry meaning in the format or in C strings: the end of a string, delimiter
        // dashes, line ends, quoted values and parameter separators. Where the body already has
        // the byte, it stays valid.
        for (char c : {'\0', '-', '\r', '\n', '"', ';'}) {
            std::string body = full;
            body[i] = c;
            http::parse_multipart(body, kBoundary, form);
            ASSERT_TRUE(inside(body, form)) << i;
        }
    }

    // Type and parameter name are matched without regard to case, and a quoted value may hold
    // spaces. The parameter name must match as a whole, so xboundary does not count. 71 characters
    // is one more than the standard allows, and "<" is not a legal boundary character.
    struct BoundaryCase {
        std::string header;
        std::optional<std::string> boundary;
    } headers[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", "a b'c"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; xboundary=abc", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-data; boundary=a<b", std::nullopt},
    };
    for (const auto& c : headers) EXPECT_EQ(http::multipart_boundary(c.header), c.boundary) << c.header;
}

TEST(SafeRelativePath, Table) {
    // The check goes by segment. Empty, "." and ".." segments are refused, which also rules out a
    // leading, trailing or doubled slash, and so are backslashes. Dots inside a longer segment are
    // fine, as in "c..d".
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {{"users/3/avatars/img_1_ab.png", true}, {"/users/3/x", false}, {"users\\3\\x", false},
                 {"users//x", false},  {"users/./x", false}, {"users/../x", false}, {"users/x/", false},
                 {"", false},          {"..", false},        {"a.b/c..d", true}};
    for (const auto& c : cases) EXPECT_EQ(services::check_safe_relative_path(c.path).has_value(), c.ok) << c.path;
    // The host before /uploads/ and the query after the path are both dropped; an address without
    // /uploads/ gives no path at all.
    EXPECT_EQ(services::extract_upload_rel_path(std::string("https://h/uploads/users/1/a.png?x=1")),
              "users/1/a.png");
    EXPECT_EQ(services::extract_upload_rel_path(std::string("https://elsewhere/a.png")), std::nullopt);
}

TEST_F(Misc, AvatarUploadStoresOnceAndRemovesUnreferencedOldFiles) {
    auto id = new_user();
    auto token = token_of(name_of(id));
    // 300 characters, to show that the stored original name is cut to 255 and the upload is not
    // refused.
    std::string long_name(300, 'n');
    auto r = upload(token, {file_part(kPng, "image/png", long_name), {"width", {}, {}, "64"}, {"height", {}, {}, "48"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto url = std::string(parse_json(r.body).at("avatar_url").as_string());
    EXPECT_TRUE(url.starts_with("/uploads/users/" + std::to_string(id) + "/avatars/img_")) << url;
    EXPECT_TRUE(url.ends_with(".png"));
    EXPECT_TRUE(fs::exists(stored(url)));
    // Safe to fetch as a single row because this new user has uploaded just one picture so far.
    // hash is used again further down to find the row written for the same bytes.
    auto [orig, w, h, hash] = db_->run(db_->pool().fetch_one<std::tuple<std::string, int, int, std::string>>(
        "SELECT original_name, width, height, content_hash FROM uploaded_images WHERE user_id = ?", id));
    EXPECT_EQ(orig, std::string(255, 'n'));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(hash, services::sha256_hex(kPng));

    // The same picture again: same file, no new row.
    ASSERT_EQ(upload(token, {file_part(kPng)}).status, 200);
    EXPECT_EQ(avatar_of(id), url);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_images WHERE user_id = ?", id), 1);

    // Its file gone from disk: written anew with a new row; the stale row of
    // the old path goes as an unreferenced old avatar.
    fs::remove(stored(url));
    ASSERT_EQ(upload(token, {file_part(kPng)}).status, 200);
    auto url2 = avatar_of(id);
    EXPECT_NE(url2, url);
    EXPECT_TRUE(fs::exists(stored(url2)));
    // substr(9) takes off "/uploads/", since the path column holds the part after it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_images WHERE path = ? AND content_hash = ?", url2.substr(9),
                     hash),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_images WHERE path = ?", url.substr(9)), 0);

    // A note of another user mentions the current file: it stays when replaced.
    db_->insert_note({.user_id = new_user(), .content = "![](/uploads/" + url2.substr(9) + ")"});
    ASSERT_EQ(upload(token, {file_part(kPng2)}).status, 200);
    // The user's avatar is now kPng2, while the file at url2 lives on for the sake of the note.
    // url3 is mentioned nowhere, so the next replacement may remove it.
    auto url3 = avatar_of(id);
    EXPECT_TRUE(fs::exists(stored(url2)));

    // Unreferenced: removed with its row.
    ASSERT_EQ(upload(token, {file_part(kJpeg, "image/jpeg", "b.jpg")}).status, 200);
    EXPECT_FALSE(fs::exists(stored(url3)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_images WHERE path = ?", url3.substr(9)), 0);
    auto url4 = avatar_of(id);
    EXPECT_TRUE(url4.ends_with(".jpg"));

    // Removing the avatar clears the column and deletes the unreferenced file. A second removal,
    // with nothing left to remove, still answers 200.
    auto del = send(TestRequest("DELETE", "/api/auth/avatar"), token);
    ASSERT_EQ(del.status, 200);
    EXPECT_TRUE(parse_json(del.body).at("avatar_url").is_null());
    EXPECT_FALSE(fs::exists(stored(url4)));
    EXPECT_EQ(send(TestRequest("DELETE", "/api/auth/avatar"), token).status, 200);
}

TEST_F(Misc, AvatarOldPathWithDotDotIsNeverRemoved) {
    // Written straight to the database, since the upload route builds its own paths. Once the dots
    // are resolved the value names users/2/x.png, another user's folder, and the next upload
    // treats it as the old avatar to clean up.
    auto id = new_user({.avatar_url = "/uploads/users/1/../2/x.png"});
    auto victim = upload_dir_ / "users/2/x.png";
    fs::create_directories(victim.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the upload runs.
    std::ofstream(victim) << "keep";
    auto token = token_of(name_of(id));
    ASSERT_EQ(upload(token, {file_part(kPng)}).status, 200);
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(Misc, AvatarRefusals) {
    auto token = token_of(name_of(new_user()));
    // Exactly 10 * 1024 * 1024 = 10485760 bytes, signature included. This size is accepted, and
    // one byte more is refused.
    std::string big_jpeg = kJpeg + std::string(10'485'760 - kJpeg.size(), 'x');
    // The declared type is compared exactly: another spelling, capitals or a parameter are
    // refused. The bytes must then fit that type, so PNG data sent as image/jpeg fails, as does
    // "GI", which is too short for a GIF signature. For webp the four bytes between RIFF and WEBP
    // are a length and may hold anything.
    struct Case {
        std::vector<Part> parts;
        int status;
        std::string message;
    } cases[] = {
        {{file_part(kPng, "image/jpg")}, 400, "仅支持 jpg / png / webp / gif 图片"},
        {{file_part(kPng, "image/PNG")}, 400, "仅支持 jpg / png / webp / gif 图片"},
        {{file_part(kPng, "image/png; x=y")}, 400, "仅支持 jpg / png / webp / gif 图片"},
        {{file_part(kPng, "image/jpeg")}, 400, "文件内容不是有效的图片，已拒绝"},
        {{file_part("GI", "image/gif")}, 400, "文件内容不是有效的图片，已拒绝"},
        {{file_part("", "image/png")}, 400, "文件为空"},
        {{file_part(big_jpeg + "x", "image/jpeg")}, 400, "图片不能超过 10MB"},
        {{file_part(big_jpeg, "image/jpeg")}, 200, ""},
        {{file_part("RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp")}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = upload(token, c.parts);
        EXPECT_EQ(r.status, c.status) << c.message << r.body.substr(0, 200);
        // A successful answer has no detail, so detail() would throw on it.
        if (c.status != 200) {
            EXPECT_EQ(detail(r), c.message);
        }
    }
}

TEST_F(Misc, AvatarFormIssues) {
    auto token = token_of(name_of(new_user()));
    const std::string missing_file = R"({"type":"missing","loc":["body","file"],"msg":"Field required","input":null})";
    // The first three headers offer no form to read, so the file counts as missing (422), while a
    // multipart header with parameters but no boundary gives 400. The 11,000,000-byte file is over
    // the size limit, yet the answer is about width and height: fields are checked before the
    // file, and both errors are listed. A width sent as a file is reported with input null.
    struct Case {
        std::string content_type;
        std::vector<Part> parts;
        int status;
        std::string body;
    } cases[] = {
        {"", {file_part(kPng)}, 422, "{\"detail\":[" + missing_file + "]}"},
        {"application/json", {file_part(kPng)}, 422, "{\"detail\":[" + missing_file + "]}"},
        {"multipart/form-data", {file_part(kPng)}, 422, "{\"detail\":[" + missing_file + "]}"},
        {"multipart/form-data; xboundary=abc", {file_part(kPng)}, 400, R"({"detail":"Missing boundary in multipart."})"},
        {"multipart/form-data; boundary=" + kBoundary,
         {{"file", {}, {}, "abc"}},
         422,
         R"({"detail":[{"type":"is_instance_of","loc":["body","file"],"msg":"Input should be an instance of UploadFile","input":"abc"}]})"},
        {"multipart/form-data; boundary=" + kBoundary,
         {file_part(std::string(11'000'000, 'x')), {"width", {}, {}, "12.5"}, {"height", {}, {}, "x"}},
         422,
         R"({"detail":[{"type":"int_from_float","loc":["body","width"],"msg":"Input should be a valid integer, got a number with a fractional part","input":"12.5"},{"type":"int_parsing","loc":["body","height"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}]})"},
        {"multipart/form-data; boundary=" + kBoundary,
         {file_part(kPng), {"width", "w.txt", {}, "1"}},
         422,
         R"({"detail":[{"type":"int_type","loc":["body","width"],"msg":"Input should be a valid integer","input":null}]})"},
    };
    for (const auto& c : cases) {
        TestRequest req("POST", "/api/auth/avatar");
        req.body(multipart(c.parts), c.content_type);
        auto r = send(req, token);
        EXPECT_EQ(r.status, c.status) << c.content_type;
        // Compared as text, so the order of keys and the spacing of the answer are part of what is
        // tested.
        EXPECT_EQ(r.body, c.body) << c.content_type;
    }
    // The headers are complete but no closing delimiter follows. This gives another message than a
    // missing boundary, although both are 400.
    auto broken = send(TestRequest("POST", "/api/auth/avatar")
                           .body("--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
                                 "multipart/form-data; boundary=" + kBoundary),
                       token);
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(detail(broken), "There was an error parsing the body");
}

TEST_F(Misc, AvatarWidthAndHeightReadLaxly) {
    auto id = new_user();
    auto token = token_of(name_of(id));
    // What is accepted: a fraction of zeros, single underscores between digits, surrounding spaces
    // and a plus sign. Numbers out of range are clamped, not refused: -5 becomes 0 and 99999999999
    // becomes 2147483647, the largest 32-bit integer. Empty text is stored as 0.
    struct Case {
        std::string text;
        int value;
    } cases[] = {{"12.000", 12}, {"1_024", 1024}, {" 7 ", 7}, {"-5", 0}, {"99999999999", 2147483647}, {"", 0}, {"+3", 3}};
    int n = 0;
    for (const auto& c : cases) {
        // A new picture each time, so a new row records the value.
        std::string png = kPng + std::to_string(n++);
        auto r = upload(token, {file_part(png), {"width", {}, {}, c.text}});
        ASSERT_EQ(r.status, 200) << c.text << r.body;
        // Looks the row up by content hash, which is why each round needs different bytes: with
        // the same ones the first row would be reused and keep its old width.
        EXPECT_EQ(scalar<int>("SELECT width FROM uploaded_images WHERE content_hash = ?", services::sha256_hex(png)),
                  c.value)
            << c.text;
    }
    // An underscore must stand between two digits, and exponents are not read. The picture can
    // stay the same here, as a refused form stores nothing.
    for (std::string bad : {"1e3", "_1", "1__0", "1_", "1.2.3", "+", "abc"}) {
        auto r = upload(token, {file_part(kPng), {"width", {}, {}, bad}});
        EXPECT_EQ(r.status, 422) << bad;
        // bad is put into the expected JSON unescaped, which works as long as no entry holds a
        // quote or backslash.
        EXPECT_EQ(r.body, R"({"detail":[{"type":"int_parsing","loc":["body","width"],"msg":"Input should be a valid )"
                          R"(integer, unable to parse string as an integer","input":")" +
                              bad + R"("}]})");
    }
}

TEST_F(Misc, PasswordBodyIssues) {
    auto token = token_of(name_of(new_user()));
    // The password must have 1 to 64 characters, hence the cases with 0 and 65. In the
    // unterminated body the reported position 12 is the opening quote of the value: the brace is
    // 0, "password" with its quotes takes 1 to 10, and the colon is 11. A type ending in +json is
    // read as JSON, so that case gets as far as the password check.
    struct Case {
        std::string content_type, body;
        int status;
        std::string answer;
    } cases[] = {
        {"application/json", "", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"text/plain", R"({"password":"x"})", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"password\":\"x\"}"}]})"},
        {"application/json", "[1]", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
        {"application/json", R"({"other":1})", 422,
         R"({"detail":[{"type":"missing","loc":["body","password"],"msg":"Field required","input":{"other":1}}]})"},
        {"application/json", R"({"password":1})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","password"],"msg":"Input should be a valid string","input":1}]})"},
        {"application/json", R"({"password":""})", 422,
         R"({"detail":[{"type":"string_too_short","loc":["body","password"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}]})"},
        {"application/json", "{\"password\":\"" + std::string(65, 'p') + "\"}", 422,
         "{\"detail\":[{\"type\":\"string_too_long\",\"loc\":[\"body\",\"password\"],\"msg\":\"String should have at "
         "most 64 characters\",\"input\":\"" + std::string(65, 'p') + "\",\"ctx\":{\"max_length\":64}}]}"},
        {"application/json", "{\"password\":\"密码", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",12],"msg":"JSON decode error","input":{},"ctx":{"error":"Unterminated string starting at"}}]})"},
        {"application/json", "{\"password\":\"\xff\"}", 400, R"({"detail":"There was an error parsing the body"})"},
        {"application/merge-patch+json", R"({"password":"wrong"})", 400, R"({"detail":"密码错误"})"},
        // JSON null is a value that is no object; non-finite numbers read as null.
        {"application/json", "null", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":null}]})"},
        {"application/json", R"({"password":NaN})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","password"],"msg":"Input should be a valid string","input":null}]})"},
        // Another media type is refused as text before the bytes are checked.
        {"text/plain", "\xff", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":")" "\xEF\xBF\xBD" R"("}]})"},
    };
    // One user serves all cases. Just one of them reaches the password comparison, so the lock
    // after five wrong passwords does not get in the way.
    for (const auto& c : cases) {
        auto r = delete_account(token, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

TEST_F(Misc, SystemAccountsCannotBeDeleted) {
    // The admin name comes from the configuration, where SetUp made it unique; the other name is
    // fixed. The right password is sent, so the 403 can come from the name alone.
    for (std::string name : {process().config.accounts->admin_username, std::string("__demo__")}) {
        new_user({.username = name});
        auto r = delete_account(token_of(name), json::serialize(json::object{{"password", kPassword}}));
        EXPECT_EQ(r.status, 403) << name;
        EXPECT_EQ(detail(r), "系统账号不允许注销");
    }
}

// A user with rows in many of the tables deletion clears, plus another
// user's rows that point at them.
struct Populated {
    // uid is the user to be deleted and owns note; other stays and owns other_note. owned_rows is
    // the deleted_rows figure expected in the answer.
    std::int64_t uid = 0, other = 0, note = 0, other_note = 0;
    std::uint64_t owned_rows = 0;
};

// Adds a well-connected user to the avatar helpers. populate() writes the rows and rows_of()
// counts them, so a test can compare the sum before and after a deletion.
class Deletion : public Misc {
protected:
    Populated populate() {
        Populated p;
        // Starts with "gone" because rows_of() finds the verification row by that prefix.
        auto email = db_->unique_name("gone") + "@example.com";
        p.uid = new_user({.email = email});
        p.other = new_user();
        p.note = db_->insert_note({.user_id = p.uid});
        db_->insert_note({.user_id = p.uid});
        p.other_note = db_->insert_note({.user_id = p.other});
        auto& pool = db_->pool();
        // Runs one statement to its end before the next, which the order below needs: later rows
        // use the ids of earlier ones.
        auto exec = [&](std::string sql, auto... args) { db_->run(pool.execute(sql, args...)); };
        exec("INSERT INTO categories (user_id, name) VALUES (?, '默认分类')", p.uid);
        auto cat = scalar("SELECT id FROM categories WHERE user_id = ?", p.uid);
        exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", p.note, cat);
        // The other user's note filed under this user's category: the link must go with the
        // category, while the note itself stays.
        exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", p.other_note, cat);
        exec("INSERT INTO point_logs (user_id, amount, reason) VALUES (?, 5, 'signup')", p.uid);
        exec("INSERT INTO batch_operations (user_id, op_type) VALUES (?, 'tag')", p.uid);
        auto batch = scalar("SELECT id FROM batch_operations WHERE user_id = ?", p.uid);
        exec("INSERT INTO batch_operation_items (batch_id, note_id) VALUES (?, ?)", batch, p.note);
        exec("INSERT INTO flowchart_shares (token, note_id, owner_id) VALUES (?, ?, ?)", db_->unique_name("fc"),
             p.note, p.uid);
        // Collaboration in both directions. This row hangs on the user's note; the next names the
        // user on someone else's note, and it is the one counted in owned_rows.
        exec("INSERT INTO note_collaborators (note_id, user_id) VALUES (?, ?)", p.note, p.other);
        exec("INSERT INTO note_collaborators (note_id, user_id) VALUES (?, ?)", p.other_note, p.uid);
        // This share belongs to the other user and must survive. What has to go is the like that
        // the deleted user leaves on it below.
        exec("INSERT INTO note_shares (token, note_id, owner_id) VALUES (?, ?, ?)", db_->unique_name("sh"),
             p.other_note, p.other);
        auto share = scalar("SELECT id FROM note_shares WHERE owner_id = ?", p.other);
        exec("INSERT INTO note_share_likes (share_id, user_id) VALUES (?, ?)", share, p.uid);
        exec("INSERT INTO user_follows (follower_id, following_id) VALUES (?, ?)", p.uid, p.other);
        exec("INSERT INTO note_comments (note_id, user_id, body) VALUES (?, ?, 'hi')", p.note, p.other);
        exec("INSERT INTO email_verifications (email) VALUES (?)", email);
        exec("INSERT INTO diagram_trash (user_id) VALUES (?)", p.uid);
        exec("INSERT INTO user_settings (user_id, settings) VALUES (?, '{}')", p.uid);
        // notes 2, categories 1, point_logs 1, batch_operations 1, login
        // sessions 1 (signed in below), note_collaborators 1 (as
        // collaborator), diagram_trash 1, user_settings 1.
        p.owned_rows = 9;
        auto dir = upload_dir_ / "users" / std::to_string(p.uid) / "avatars";
        fs::create_directories(dir);
        std::ofstream(dir / "a.png") << "x";
        return p;
    }
    std::int64_t rows_of(const Populated& p) {
        // Adds up rows owned by the user and rows that merely point at them. note_categories and
        // batch_operation_items are counted whole, without a filter. After populate() and one
        // login the rows made here come to 16. The placeholders are bound by position, so a new
        // subquery needs its argument at the matching place.
        return scalar(
            "SELECT (SELECT COUNT(*) FROM users WHERE id = ?) + (SELECT COUNT(*) FROM notes WHERE user_id = ?) + "
            "(SELECT COUNT(*) FROM categories WHERE user_id = ?) + (SELECT COUNT(*) FROM note_categories) + "
            "(SELECT COUNT(*) FROM point_logs WHERE user_id = ?) + (SELECT COUNT(*) FROM batch_operation_items) + "
            "(SELECT COUNT(*) FROM flowchart_shares WHERE owner_id = ?) + "
            "(SELECT COUNT(*) FROM note_collaborators WHERE note_id = ? OR user_id = ?) + "
            "(SELECT COUNT(*) FROM note_share_likes WHERE user_id = ?) + "
            "(SELECT COUNT(*) FROM user_follows WHERE follower_id = ?) + "
            "(SELECT COUNT(*) FROM note_comments WHERE note_id = ?) + "
            "(SELECT COUNT(*) FROM email_verifications WHERE email LIKE 'gone%') + "
            "(SELECT COUNT(*) FROM login_sessions WHERE user_id = ?)",
            p.uid, p.uid, p.uid, p.uid, p.uid, p.note, p.uid, p.uid, p.uid, p.note, p.uid);
    }
};

TEST_F(Deletion, RemovesEveryRowAndTheUploadFolder) {
    auto p = populate();
    auto token = token_of(name_of(p.uid));
    auto before = rows_of(p);
    // Makes sure there was something to delete; otherwise the zero further down would prove
    // nothing.
    ASSERT_GT(before, 10);

    auto wrong = delete_account(token, R"({"password":"nope"})");
    EXPECT_EQ(detail(wrong), "密码错误");
    EXPECT_EQ(rows_of(p), before);

    auto r = delete_account(token, json::serialize(json::object{{"password", kPassword}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"账号已注销，全部数据已彻底删除\",\"deleted_rows\":" +
                          std::to_string(p.owned_rows) + "}");
    EXPECT_EQ(rows_of(p), 0);
    // The whole folder of the user is gone, not just the avatar inside it.
    EXPECT_FALSE(fs::exists(upload_dir_ / "users" / std::to_string(p.uid)));
    // The other user's own data stays.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE id = ?", p.other_note), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM note_shares WHERE owner_id = ?", p.other), 1);
    // The token was valid until now; with its user and session gone it no longer signs anyone in.
    EXPECT_EQ(send(TestRequest("GET", "/api/auth/me"), token).status, 401);
}

TEST_F(Deletion, AFailingStatementRollsEverythingBack) {
    auto p = populate();
    auto token = token_of(name_of(p.uid));
    auto before = rows_of(p);
    // One of the last tables of the sequence goes missing.
    db_->run(db_->pool().execute("RENAME TABLE diagram_trash TO diagram_trash_away"));
    auto r = delete_account(token, json::serialize(json::object{{"password", kPassword}}));
    // Put back right after the call, ahead of the checks and of rows_of(), so the table is there
    // again for whatever runs next.
    db_->run(db_->pool().execute("RENAME TABLE diagram_trash_away TO diagram_trash"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail(r), "服务器内部错误，请稍后重试");
    EXPECT_EQ(rows_of(p), before);
    // The file must outlive a failed deletion: the rows are back, and the avatar they may name has
    // to be there still.
    EXPECT_TRUE(fs::exists(upload_dir_ / "users" / std::to_string(p.uid) / "avatars" / "a.png"));
}

// A create of the user's that comes while the deletion runs leaves no note
// behind: it ends once the deletion has committed, refused as the user's
// other requests are then.
TEST_F(Deletion, ACreateThatArrivesDuringTheDeletionLeavesNoNote) {
    auto p = populate();
    // Loaded up front because delete_account_rows() takes the user's row; the service is called
    // directly here, without the route and its password check.
    auto row = db_->run(services::load_current_user_row(process(), CallerId{p.uid}));
    // The deletion waits at the user's settings, after its notes went.
    auto holder = db_->run(db_->pool().begin());
    // Locks the settings row that populate() inserted, and keeps it locked while holder stays
    // open. The deletion blocks when it reaches that row, with its transaction unfinished.
    db_->run(holder.fetch_all<std::int64_t>("SELECT user_id FROM user_settings WHERE user_id = ? FOR UPDATE", p.uid));
    // n statements of this database's connections under way (waiting, as nothing else runs).
    auto waiting = [&](std::int64_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // An idle connection has a null INFO, so holder is not counted although its transaction is
        // open, and the last condition leaves out this query itself. Polls every 20 ms and gives
        // up after 10 seconds with false, so a missing wait cannot hang the test.
        while (scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO IS NOT NULL "
                      "AND INFO NOT LIKE '%PROCESSLIST%'") < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    std::thread deletion([&] { db_->run(services::delete_account_rows(process(), row)); });
    // The create must not start until the deletion is blocked, or it could simply finish first.
    // The result is kept and checked after the joins: an ASSERT that returned here would destroy a
    // running std::thread, which ends the program.
    const bool deletion_waited = waiting(1);
    std::optional<std::string> create_failed;
    std::thread create([&] {
        // The insert is expected to fail, and an exception leaving a thread function would
        // terminate the program. The text is stored in create_failed, which is read after join()
        // and so needs no lock.
        try {
            services::NoteInsert note;
            note.title = "arrived late";
            db_->run(services::insert_note(process(), CallerId{p.uid}, note));
        } catch (const std::exception& e) {
            create_failed = e.what();
        }
    });
    // Two statements under way: the deletion waits for holder, and the create waits in its turn.
    const bool create_waited = waiting(2);
    // Frees the settings row. The deletion can now commit, and then the create gets its answer.
    db_->run(holder.rollback());
    deletion.join();
    create.join();
    EXPECT_TRUE(deletion_waited) << "the deletion never waited";
    EXPECT_TRUE(create_waited) << "the create never waited";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id = ?", p.uid), 0);
    // The missing user alone would not be enough: a note inserted late would show up here as a row
    // without an owner.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE user_id = ?", p.uid), 0);
    EXPECT_TRUE(create_failed.has_value());
}

TEST_F(Deletion, FiveWrongPasswordsLockTheSharedKey) {
    auto id = new_user();
    auto token = token_of(name_of(id));
    // Five wrong passwords are each answered with 400; the lock shows from the sixth request on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(delete_account(token, R"({"password":"nope"})").status, 400);
    // The right password this time, so the 429 shows that the lock is checked before the password,
    // and the user row is still there afterwards.
    auto r = delete_account(token, json::serialize(json::object{{"password", kPassword}}));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id = ?", id), 1);
}

class LocalDeletion : public Misc {
protected:
    // SetUp calls this before it builds the state, so the routes run with the flag set from the
    // start.
    void configure(Config& c) override { c.accounts->ridizizo_desktop = true; }
};

TEST_F(LocalDeletion, LocalModeRefusesAfterTheBodyIsRead) {
    auto token = token_of(name_of(new_user()));
    // A body without a password still gets 422, so the body is validated before local mode is
    // looked at.
    EXPECT_EQ(delete_account(token, R"({})").status, 422);
    // The password is wrong, yet the message is the local-mode one: that refusal comes before the
    // password is compared.
    auto r = delete_account(token, R"({"password":"wrong"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "本地模式无云端账号，无需注销");
}

}  // namespace
}  // namespace pagelark::test
