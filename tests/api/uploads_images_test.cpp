// The image routes (upload, list, delete with its reference checks), the
// upload passport, and the one-shot recording and model uploads.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "state_fwd.hpp"
#include "support/uploads_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using User = NotesApp::User;

UploadsApp& app() { return uploads_app(); }

// The eight signature bytes of a PNG followed by plain text. The uploads below accept it as an
// image, so the check they meet looks at the leading bytes and does not decode a picture.
const std::string kPng = "\x89PNG\r\n\x1A\n"s + "png-body";

TestResponse upload_image(const User& u, std::vector<FormPart> parts) {
    return app().form("/api/images/upload", u, parts);
}

// Both at() and as_string() throw on an answer of another shape, so a request that unexpectedly
// succeeds ends the test here rather than comparing an empty string.
std::string detail(const TestResponse& r) {
    return std::string(boost::json::parse(r.body).at("detail").as_string());
}

TEST(ImageRoutes, UploadFormAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // The form carries two file parts, and the name and bytes expected below are those of the
    // second, so the last one wins. The purpose is trimmed and lowercased, "+800 " reads as 800,
    // "8.5" falls back to 0, and the declared type matches in capitals.
    auto r = upload_image(u, {text_field("purpose", " Cover "), text_field("width", " +800 "), text_field("height", "8.5"),
                              file_field("GIF89a-first", "image/gif", "first.gif"),
                              file_field(kPng, "IMAGE/PNG", "截图.png")});
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("purpose"), "cover");
    EXPECT_EQ(v.at("width"), 800);
    EXPECT_EQ(v.at("height"), 0);
    EXPECT_EQ(v.at("original_name"), "截图.png");
    std::string url(v.at("url").as_string());
    EXPECT_TRUE(url.starts_with("/uploads/users/" + std::to_string(u.id) + "/covers/img_") && url.ends_with(".png"));
    EXPECT_EQ(slurp(file_of_url(url)), kPng);
    // Same user, purpose and bytes: the answer is still 201, but it carries the first image's id,
    // whatever the new file name.
    auto again = upload_image(u, {text_field("purpose", "cover"), file_field(kPng, "image/png", "again.png")});
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(boost::json::parse(again.body).at("duplicate"), true);
    EXPECT_EQ(boost::json::parse(again.body).at("id"), v.at("id"));

    // An unusable width becomes 0 and does not refuse the upload. The value is also appended to
    // the GIF bytes, so no round repeats the content of an earlier one.
    for (const std::string& w : {"0"s, "-5"s, "abc"s, "99999999999"s}) {
        auto res = upload_image(u, {text_field("width", w), file_field("GIF87a" + w, "image/gif", "g.gif")});
        EXPECT_EQ(boost::json::parse(res.body).at("width"), 0) << w;
    }
    // The big file is one byte over 10 MiB and is not a PNG either, yet the size answer is
    // expected, so size is judged before content. JPEG bytes declared as image/png are refused on
    // this route, whereas a chunked session stores them as JPEG.
    struct Case {
        std::vector<FormPart> parts;
        std::string detail;
    } cases[] = {
        {{text_field("purpose", "note"), text_field("width", "1")}, "缺少上传文件"},
        {{file_field(std::string(10'485'761, 'x'), "image/png", "big.png")}, "图片不能超过 10MB"},
        {{file_field("\xFF\xD8\xFF jpeg"s, "image/png", "a.png")}, "文件内容不是有效的图片，已拒绝"},
        {{file_field(kPng, "image/jpg", "a.png")}, "仅支持 jpg / png / webp / gif 图片"},
        {{file_field(kPng, "image/png", "a.png"), text_field("purpose", "photos")}, "图片用途不合法"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail(upload_image(u, c.parts)), c.detail);
    // 30 uploads per 600 s, refused ones included.
    int refused = 0;
    // Eleven uploads were sent above (1 + 1 + 4 + 5), so with a limit of 30 the first 19 rounds
    // get through to the purpose check and the remaining 11 should be refused. The test asks only
    // for more than none.
    for (int i = 0; i < 30; ++i) refused += upload_image(u, {text_field("purpose", "x")}).status == 429;
    EXPECT_GT(refused, 0);
    // An empty form would otherwise be answered with the missing-file refusal, so the limit is
    // applied before the parts are judged.
    EXPECT_EQ(upload_image(u, {}).status, 429);
}

TEST(ImageRoutes, ListNewestFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Rows go in directly, with a NULL path, a NULL size and an empty purpose, to reach the
    // fallbacks checked below: the URL is built from the filename, the purpose reads "note" and
    // the size 0. Of 205 rows the list gives 200, and many share one NOW() second, so the id has
    // to settle their order.
    for (int i = 0; i < 205; ++i)
        test_db().run(test_db().pool().execute(
            "INSERT INTO uploaded_images (user_id, filename, path, purpose, size, created_at) VALUES (?, ?, NULL, '', "
            "NULL, NOW())",
            u.id, "f" + std::to_string(i) + ".png"));
    auto r = app().send("GET", "/api/images", u);
    auto arr = boost::json::parse(r.body).as_array();
    ASSERT_EQ(arr.size(), 200u);
    EXPECT_GT(arr[0].at("id").as_int64(), arr[1].at("id").as_int64());
    EXPECT_EQ(arr[0].at("url"), "/uploads/f204.png");
    EXPECT_EQ(arr[0].at("purpose"), "note");
    EXPECT_EQ(arr[0].at("size"), 0);
    EXPECT_EQ(app().send("GET", "/api/images", app().user()).body, "[]");
}

TEST(ImageRoutes, DeleteChecksEveryReferringTable) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto uid = std::to_string(u.id);
    // Puts a file on disk and its matching row in the table, and gives back the row id and the
    // path relative to the uploads root. The temporary stream closes at the end of its statement,
    // so the bytes are written before the row exists.
    auto stored = [&](const std::string& name) {
        std::string rel = "users/" + uid + "/notes/" + name;
        fs::create_directories(app().uploads() / ("users/" + uid + "/notes"));
        std::ofstream(app().uploads() / rel) << "img";
        auto r = test_db().run(test_db().pool().execute(
            "INSERT INTO uploaded_images (user_id, filename, path, purpose, created_at) VALUES (?, ?, ?, 'note', NOW())",
            u.id, name, rel));
        return std::make_pair(static_cast<std::int64_t>(r.last_insert_id), rel);
    };
    // The references belong to this second user while the image belongs to the first, so a check
    // limited to the owner's own rows would miss them. The note is also already marked deleted and
    // must still hold the image.
    auto other = app().user();
    struct Ref {
        std::string sql;  // {url} becomes the image's URL
    } refs[] = {
        {"INSERT INTO notes (user_id, title, content, deleted_at) VALUES (" + std::to_string(other.id) +
         ", 't', 'see {url}', NOW())"},
        {"INSERT INTO categories (user_id, name, cover_url) VALUES (" + std::to_string(other.id) + ", 'c', '{url}')"},
        {"UPDATE users SET avatar_url = '{url}' WHERE id = " + std::to_string(other.id)},
        {"INSERT INTO feedbacks (user_id, content, image_urls) VALUES (" + std::to_string(other.id) + ", 'x', '[\"{url}\"]')"},
        {"INSERT INTO user_settings (user_id, settings) VALUES (" + std::to_string(other.id) + ", '{\"bg\":\"{url}\"}')"},
        {"INSERT INTO skins (author_id, name, config) VALUES (" + std::to_string(other.id) + ", 's', '{url}')"},
    };
    int n = 0;
    for (const auto& ref : refs) {
        // A new name per round keeps the cases apart: rows from earlier rounds stay in the
        // database but point at earlier images, so a 409 can come only from the table under test.
        auto [id, rel] = stored("ref_" + std::to_string(n++) + ".png");
        std::string sql = ref.sql;
        // The 5 is the length of "{url}", which occurs once in each statement. For user 7 the
        // first round puts in "/uploads/users/7/notes/ref_0.png".
        sql.replace(sql.find("{url}"), 5, "/uploads/" + rel);
        test_db().run(test_db().pool().execute(sql));
        auto r = app().send("DELETE", "/api/images/" + std::to_string(id), u);
        EXPECT_EQ(r.status, 409) << sql;
        EXPECT_EQ(r.body, R"({"detail":"图片仍被笔记引用，如需强制删除请加 force=true"})");
        EXPECT_TRUE(fs::exists(app().uploads() / rel));
        auto forced = app().send("DELETE", "/api/images/" + std::to_string(id) + "?force=true", u);
        EXPECT_EQ(forced.body, R"({"message":"删除成功"})");
        EXPECT_FALSE(fs::exists(app().uploads() / rel));
    }
    // "_" is no wildcard: a link to aXb.png does not hold a_b.png.
    auto [ab, ab_rel] = stored("a_b.png");
    test_db().insert_note({.user_id = u.id, .content = "/uploads/users/" + uid + "/notes/aXb.png"});
    EXPECT_EQ(app().send("DELETE", "/api/images/" + std::to_string(ab), u).status, 200);

    auto [mine, mine_rel] = stored("gone.png");
    // With its file already gone the image can still be deleted by its owner, so a missing file
    // does not leave a row stuck. Before that, another user gets the not-found answer and the row
    // survives.
    fs::remove(app().uploads() / mine_rel);
    EXPECT_EQ(app().send("DELETE", "/api/images/" + std::to_string(mine), app().user()).body,
              R"({"detail":"图片不存在"})");
    EXPECT_EQ(app().send("DELETE", "/api/images/" + std::to_string(mine), u).status, 200);
    EXPECT_EQ(app().send("DELETE", "/api/images/1?force=yes", u).status, 400);

    // One path climbs with ".." and the other is absolute. Both are refused even with force=true,
    // which lifts the reference check but not the path check.
    for (const std::string& bad : {"users/" + uid + "/../x.png", "/etc/passwd"s}) {
        auto r = test_db().run(test_db().pool().execute(
            "INSERT INTO uploaded_images (user_id, filename, path, purpose) VALUES (?, 'x.png', ?, 'note')", u.id, bad));
        auto res = app().send("DELETE", "/api/images/" + std::to_string(r.last_insert_id) + "?force=true", u);
        EXPECT_EQ(res.body, R"({"detail":"图片路径非法"})") << bad;
    }
    // The row outlives its refused delete, so the path is judged before the row is removed. The
    // count spans the whole table, not just this user.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM uploaded_images WHERE path LIKE '%passwd%'"), 1);
}

TEST(UploadPassport, CookieTextAndAcceptance) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // The header is compared as a whole, ignoring case: a comma list or a leading space does not
    // count as https. When it is sent twice the first value decides, as the last two cases show in
    // both orders.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool secure;
    } cases[] = {
        {{}, false},
        {{{"x-forwarded-proto", "HTTPS"}}, true},
        {{{"x-forwarded-proto", "https, http"}}, false},
        {{{"x-forwarded-proto", " https"}}, false},
        {{{"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}}, false},
        {{{"x-forwarded-proto", "https"}, {"x-forwarded-proto", "http"}}, true},
    };
    for (const auto& c : cases) {
        TestRequest req("POST", "/api/uploads/passport");
        for (const auto& [k, v] : c.headers) req.header(k, v);
        auto r = app().send(std::move(req), u);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"expires_in":86400,"ok":true})");
        std::string cookie(r.header("set-cookie").value_or(""));
        EXPECT_TRUE(cookie.starts_with("pl_dl=" + std::to_string(u.id) + ".")) << cookie;
        std::string tail = "; Max-Age=86400; Path=/uploads; HttpOnly; SameSite=Lax";
        EXPECT_TRUE(cookie.ends_with(c.secure ? tail + "; Secure" : tail)) << cookie;
    }

    // The file service takes the passport as its owner's request.
    auto r = app().send("POST", "/api/uploads/passport", u);
    std::string cookie(r.header("set-cookie").value_or(""));
    // Keeps only the name=value pair before the first semicolon, which is what a browser sends
    // back; attributes such as Max-Age are not part of a Cookie header.
    std::string pass = cookie.substr(0, cookie.find(';'));
    std::string rel = "users/" + std::to_string(u.id) + "/audios/a.webm";
    fs::create_directories((app().uploads() / rel).parent_path());
    std::ofstream(app().uploads() / rel) << "sound";
    // Calls the router directly with no user attached, so the cookie is the only thing in the
    // request that can identify the owner. An empty argument sends no cookie header.
    auto fetch = [&](const std::string& c) {
        TestRequest req("GET", "/uploads/" + rel);
        if (!c.empty()) req.header("cookie", c);
        return call(app().router, req.build());
    };
    EXPECT_EQ(fetch(pass).status, 200);
    EXPECT_EQ(fetch(pass).body, "sound");
    std::string forged = pass;
    // Swaps the last character for one certain to differ: '0' becomes '1', and anything else
    // becomes '0'.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_NE(fetch(forged).status, 200);
    EXPECT_NE(fetch(pass + ".x").status, 200);
    EXPECT_NE(fetch("").status, 200);
}

TEST(MediaUploads, RecordingsAndModels) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto audio = app().form("/api/audio/upload", u, {file_field("ID3tag-bytes", "audio/webm", "voice.webm")});
    ASSERT_EQ(audio.status, 201) << audio.body;
    auto v = boost::json::parse(audio.body);
    std::string url(v.at("url").as_string());
    EXPECT_TRUE(url.starts_with("/uploads/users/" + std::to_string(u.id) + "/audios/aud_") && url.ends_with(".webm"));
    // The expected text is rebuilt from the returned URL, since the stored name varies, and so
    // pins the member order too. The size 12 is the length of "ID3tag-bytes". Those bytes do not
    // look like WebM, yet the stored name keeps .webm.
    EXPECT_EQ(audio.body, "{\"filename\":\"" + url.substr(url.rfind('/') + 1) +
                              "\",\"original_name\":\"voice.webm\",\"size\":12,\"url\":\"" + url + "\"}");
    EXPECT_EQ(slurp(file_of_url(url)), "ID3tag-bytes");

    // The s suffix matters: the literal holds NUL bytes, and a plain C string would stop after the
    // fifth byte. The upload has no declared type and passes on its name and content, with the
    // extension lowercased.
    auto model = app().form("/api/models/upload", u, {file_field("glTF\x02\0\0\0"s, "", "Scene.GLB")});
    ASSERT_EQ(model.status, 201) << model.body;
    EXPECT_TRUE(boost::json::parse(model.body).at("url").as_string().ends_with(".glb"));

    // A codecs parameter makes the audio type unknown, and a part named "upload" does not count as
    // the file. The mp3 case is 3 + 52,428,798 = 52,428,801 bytes, one over 50 MiB. A file called
    // just ".stl" counts as having no extension.
    struct Case {
        std::string route;
        std::vector<FormPart> parts;
        std::string detail;
    } cases[] = {
        {"/api/audio/upload", {file_field("ID3", "audio/webm;codecs=opus", "a.webm")},
         "仅支持 webm / m4a / aac / mp3 / ogg / wav 音频"},
        {"/api/audio/upload", {file_field("", "audio/webm", "a.webm")}, "文件为空"},
        {"/api/audio/upload", {file_field("I", "audio/webm", "a.webm")}, "文件内容不是有效的音频，已拒绝"},
        {"/api/audio/upload", {FormPart{"upload", "a.webm"s, "audio/webm"s, "ID3"}}, "缺少上传文件"},
        {"/api/audio/upload", {file_field("ID3" + std::string(52'428'798, 'a'), "audio/mpeg", "a.mp3")},
         "文件不能超过 50MB"},
        {"/api/models/upload", {file_field("solid", "", ".stl")}, "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 模型"},
        {"/api/models/upload", {file_field("SECTION", "", "plan.dxf")}, "文件内容与模型格式不符，已拒绝"},
        {"/api/models/upload", {file_field("", "", "m.obj")}, "文件为空"},
    };
    for (const auto& c : cases) {
        auto r = app().form(c.route, u, c.parts);
        EXPECT_EQ(r.status, 400) << c.detail;
        EXPECT_EQ(detail(r), c.detail);
    }
    EXPECT_FALSE(fs::exists(app().uploads() / "users" / std::to_string(u.id) / "models" / "x"));
}

}  // namespace
}  // namespace pagelark::test
