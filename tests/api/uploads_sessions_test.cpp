// Chunked upload sessions: the start body and its refusals, chunks, status,
// cancel, the completion of each kind, and racing requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "services/accounts/crypto.hpp"
#include "services/uploads/uploads_state.hpp"
#include "state.hpp"
#include "support/uploads_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using User = NotesApp::User;

UploadsApp& app() { return uploads_app(); }

const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg-bytes"s;

// The extra text is pasted in before the closing brace, so it must be empty or start with a comma.
// Nothing is escaped, and the file name is fixed to f.bin; tests that need another name edit the
// result or write the body by hand.
std::string start_body(const std::string& kind, std::int64_t size, std::int64_t chunk, std::int64_t total,
                       const std::string& extra = "") {
    return "{\"kind\":\"" + kind + "\",\"filename\":\"f.bin\",\"size\":" + std::to_string(size) +
           ",\"chunk_size\":" + std::to_string(chunk) + ",\"total_chunks\":" + std::to_string(total) + extra + "}";
}

TestResponse start(const User& u, const std::string& body) { return app().send("POST", "/api/uploads/init", u, body); }

// The status check does not stop the test, but a refusal has no upload_id, so at() then throws and
// no later step runs with a bad id.
std::string start_id(const User& u, const std::string& body) {
    auto r = start(u, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(boost::json::parse(r.body).at("upload_id").as_string());
}

// The index is text rather than a number so that tests can send forms such as "-1", "02" and "two"
// in the path.
TestResponse put_chunk(const User& u, const std::string& id, const std::string& index, std::string bytes) {
    return app().send(TestRequest("PUT", "/api/uploads/" + id + "/chunk/" + index).body(std::move(bytes)), u);
}

TestResponse complete(const User& u, const std::string& id) {
    return app().send("POST", "/api/uploads/" + id + "/complete", u);
}

fs::path session_dir(const User& u, const std::string& id) {
    return app().data() / ".upload_sessions" / std::to_string(u.id) / id;
}

// One whole file sent in chunks of `chunk` bytes; gives the completion's answer.
TestResponse send_whole(const User& u, const std::string& kind, const std::string& bytes, std::int64_t chunk,
                        const std::string& extra = "") {
    // Rounds up: 70,014 bytes in chunks of 65,536 give (70,014 + 65,535) / 65,536 = 2. An empty
    // file still counts as one chunk.
    std::int64_t total = std::max<std::int64_t>(1, (static_cast<std::int64_t>(bytes.size()) + chunk - 1) / chunk);
    auto id = start_id(u, start_body(kind, bytes.size(), chunk, total, extra));
    for (std::int64_t i = 0; i < total; ++i) {
        // Slices by the size the caller asked for, not the one the server answered, so callers
        // must pass a value that the server leaves as it is, from 65,536 to 8,388,608. substr
        // shortens the last piece by itself.
        auto r = put_chunk(u, id, std::to_string(i), bytes.substr(i * chunk, chunk));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    return complete(u, id);
}

TEST(UploadSessions, StartBodyIssues) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Answers are compared as whole texts, so the order of the issues counts: sha256 is reported
    // ahead of width, whatever their order in the body. The third case has no issue for chunk_size
    // because "2048" is taken as a number. JSON is recognised by a +json type, in capitals and
    // with a charset, while text/plain leaves the body a string. In the last case "2_048" passes
    // as an integer and only then is "Image" refused, since the kind is matched by case.
    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string answer;
    } cases[] = {
        {"", "application/json", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {R"({"size":1,"chunk_size":1,"total_chunks":1})", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["body","kind"],"msg":"Field required","input":{"size":1,"chunk_size":1,"total_chunks":1}},{"type":"missing","loc":["body","filename"],"msg":"Field required","input":{"size":1,"chunk_size":1,"total_chunks":1}}]})"},
        {R"({"kind":"","filename":"a","size":2048.5,"chunk_size":"2048","total_chunks":0,"width":null,"sha256":"abc"})",
         "Application/JSON; charset=utf-8", 422,
         R"({"detail":[{"type":"string_too_short","loc":["body","kind"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},{"type":"int_from_float","loc":["body","size"],"msg":"Input should be a valid integer, got a number with a fractional part","input":2048.5},{"type":"greater_than_equal","loc":["body","total_chunks"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}},{"type":"string_too_short","loc":["body","sha256"],"msg":"String should have at least 64 characters","input":"abc","ctx":{"min_length":64}},{"type":"int_type","loc":["body","width"],"msg":"Input should be a valid integer","input":null}]})"},
        {R"({"kind":"x"})", "text/plain", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"kind\":\"x\"}"}]})"},
        {"[1]", "application/vnd.api+json", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
        {R"({"kind":"Image","filename":"a","size":"2_048","chunk_size":1,"total_chunks":1})", "application/json", 400,
         R"({"detail":"kind 仅支持 image / audio / model / file"})"},
    };
    for (const auto& c : cases) {
        auto r = app().send(TestRequest("POST", "/api/uploads/init").body(c.body, c.content_type), u);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

TEST(UploadSessions, StartLimitsAndPlans) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto other = app().user("other");
    auto foreign_note = test_db().insert_note({.user_id = other.id});
    // The asked chunk size is held between 65,536 and 8,388,608, and the plan is judged by the
    // result: 300,000 bytes asked in chunks of 1,024 become 65,536 and need 5. One chunk more than
    // needed is let through: 100,000 bytes need 2, so 3 passes and 4 does not. The cap on the
    // count comes first, at 10,485,760 / 65,536 = 160 for images, so 161 gets its own answer.
    struct Case {
        std::string body;
        int status;
        // Holds the chunk size expected in a 201 answer, or the refusal text for any other status.
        std::string detail_or_chunk;
    } cases[] = {
        {start_body("image", 300'000, 100'000, 3), 201, "100000"},
        {start_body("image", 300'000, 1'024, 5), 201, "65536"},
        {start_body("image", 8'000'000, 10'485'760, 1), 201, "8388608"},
        {start_body("image", 8'000'000, 10'485'760, 3), 400, "分片规划与文件大小不符"},
        {start_body("image", 10'485'760, 65'536, 160), 201, "65536"},
        {start_body("image", 10'485'760, 65'536, 161), 400, "分片数量不合法"},
        {start_body("image", 10'485'761, 65'536, 100), 400, "文件不能超过 10MB"},
        {start_body("file", 104'857'601, 65'536, 100), 400, "文件不能超过 100MB"},
        {start_body("image", 100'000, 65'536, 3), 201, "65536"},
        {start_body("image", 100'000, 65'536, 4), 400, "分片规划与文件大小不符"},
        {start_body("file", 10, 65'536, 1, ",\"note_id\":" + std::to_string(foreign_note)), 404, "笔记未找到"},
        {start_body("image", 10, 65'536, 1, ",\"sha256\":\"" + std::string(64, 'a') + "\",\"purpose\":\"photos\""), 400,
         "图片用途不合法"},
        {start_body("image", 10, 65'536, 1, ",\"purpose\":\"photos\""), 201, "65536"},
    };
    // The last two cases differ in the digest. With one, a bad purpose is refused at the start;
    // without one, the session opens and the purpose is judged at completion, as a later test
    // shows.
    for (const auto& c : cases) {
        auto r = start(u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        auto v = boost::json::parse(r.body);
        if (c.status == 201) {
            EXPECT_EQ(std::to_string(v.at("chunk_size").as_int64()), c.detail_or_chunk) << c.body;
            EXPECT_EQ(v.at("upload_id").as_string().size(), 32u);
            EXPECT_EQ(v.at("received"), boost::json::array());
        } else {
            EXPECT_EQ(v.at("detail").as_string(), c.detail_or_chunk) << c.body;
        }
    }

    // What the session records: the purpose as sent, no note for 0.
    auto id = start_id(u, start_body("image", 10, 65'536, 1, ",\"purpose\":\" Cover \",\"note_id\":0"));
    // Reads the file as raw text. The creation time varies, so the checks cover a stretch ending
    // just before its value and the opening of the file. The spaces after commas and colons are
    // part of what is compared.
    auto meta = slurp(session_dir(u, id) / "meta.json");
    EXPECT_NE(meta.find(R"("purpose": " Cover ", "note_id": null, "created_at": )"), std::string::npos) << meta;
    EXPECT_TRUE(meta.starts_with(R"({"kind": "image", "filename": "f.bin", "mime": "", "size": 10, )")) << meta;
}

TEST(UploadSessions, StartIsRateLimitedAndOpenSessionsCapped) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // None of these sessions is completed or cancelled, so the twentieth fills the user's
    // allowance and the next start is refused although its body is valid.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(start(u, start_body("audio", 10, 65'536, 1)).status, 201);
    auto capped = start(u, start_body("audio", 10, 65'536, 1));
    EXPECT_EQ(capped.status, 429);
    EXPECT_EQ(capped.body, R"({"detail":"操作过于频繁，请 60 秒后重试"})");
    EXPECT_EQ(capped.header("retry-after"), "60");
    // These starts have empty bodies and open nothing, yet they count: 20 + 1 + 39 = 60, which
    // makes the next one the 61st. Without the limit it would get the 422 for a missing body.
    for (int i = 21; i < 60; ++i) start(u, "");
    auto limited = start(u, "");
    EXPECT_EQ(limited.status, 429);  // counted before the body is looked at
    // A new user can start at once, so both the rate and the cap are kept per user.
    EXPECT_EQ(start(app().user(), start_body("audio", 10, 65'536, 1)).status, 201);
}

TEST(UploadSessions, ChunksStatusAndCancel) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // 131,082 bytes make two full chunks and a last one of 10.
    auto started = start(u, start_body("file", 65'536 * 2 + 10, 65'536, 3));
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string id(boost::json::parse(started.body).at("upload_id").as_string());
    EXPECT_EQ(started.body, R"({"upload_id":")" + id +
                                R"(","chunk_size":65536,"total_chunks":3,"received":[],"duplicate":false,"image":null})");
    // The cases share one session and run in order, so the count in each answer depends on those
    // before. The last chunk may come first. A chunk that is not the last must have at least
    // 65,536 bytes and may have up to twice that, 131,072; one byte more is a 413. Refused chunks
    // leave the count at 2.
    struct Case {
        std::string index;
        std::size_t length;
        int status;
        std::string answer;
    } cases[] = {
        {"2", 10, 200, R"({"received":1})"},
        {"0", 65'535, 400, R"({"detail":"非末尾分片长度不足"})"},
        {"0", 65'536 * 2, 200, R"({"received":2})"},
        {"0", 65'536 * 2 + 1, 413, R"({"detail":"分片过大"})"},
        {"3", 10, 400, R"({"detail":"分片序号越界"})"},
        {"-1", 10, 400, R"({"detail":"分片序号越界"})"},
        {"two", 10, 422,
         R"({"detail":[{"type":"int_parsing","loc":["path","index"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"two"}]})"},
    };
    for (const auto& c : cases) {
        auto r = put_chunk(u, id, c.index, std::string(c.length, 'x'));
        EXPECT_EQ(r.status, c.status) << c.index << " " << c.length;
        EXPECT_EQ(r.body, c.answer) << c.index << " " << c.length;
    }
    // Past the route's limit: the session checks still answer first, then the length.
    std::string huge(8'454'145, 'x');
    // The body is one byte more than 8,388,608 + 65,536. Index 7 and the unknown session still get
    // their own answers, which tell a client more than a bare size refusal would.
    EXPECT_EQ(put_chunk(u, id, "1", huge).body, R"({"detail":"分片过大"})");
    EXPECT_EQ(put_chunk(u, id, "7", huge).body, R"({"detail":"分片序号越界"})");
    EXPECT_EQ(put_chunk(u, std::string(32, 'f'), "1", huge).body, R"({"detail":"上传会话不存在或已过期"})");
    // Status lists the indexes in ascending order, although 2 arrived before 0, while the answer
    // to a chunk gives only their number. A client resuming an upload can see here that 1 is
    // missing.
    EXPECT_EQ(app().send("GET", "/api/uploads/" + id + "/status", u).body,
              R"({"total_chunks":3,"chunk_size":65536,"received":[0,2]})");
    // "02" is chunk 2; a resend replaces it without growing the list.
    EXPECT_EQ(put_chunk(u, id, "02", "second").body, R"({"received":2})");
    // The index is padded to six digits in the file name. The 6 bytes are fewer than the 10
    // planned for the last chunk and are accepted, since the total length is judged at completion.
    EXPECT_EQ(slurp(session_dir(u, id) / "parts" / "000002.part"), "second");
    // A leftover temporary file would have another extension, so this shows that accepted and
    // refused chunks alike leave nothing half-written among the parts.
    for (const auto& e : fs::directory_iterator(session_dir(u, id) / "parts"))
        EXPECT_EQ(e.path().extension(), ".part") << e.path();

    // Another user, a malformed id and an unknown id find nothing.
    auto stranger = app().user();
    // The first id is real but belongs to someone else, the second has capitals, and the third is
    // one character short. All three get the same answer, so a caller cannot tell whether a
    // session exists.
    for (const std::string& bad : {id, std::string("0123456789ABCDEF0123456789abcdef"), std::string(31, 'a')}) {
        EXPECT_EQ(app().send("GET", "/api/uploads/" + bad + "/status", stranger).body,
                  R"({"detail":"上传会话不存在或已过期"})");
        EXPECT_EQ(put_chunk(stranger, bad, "0", "x").status, 404);
    }
    EXPECT_EQ(app().send("DELETE", "/api/uploads/ABC", u).body, R"({"detail":"上传会话不存在"})");
    EXPECT_EQ(app().send("DELETE", "/api/uploads/" + id, u).body, R"({"message":"已取消"})");
    EXPECT_FALSE(fs::exists(session_dir(u, id)));
    // Cancelling again still answers 200, so a client may repeat the request; only a malformed id
    // is refused.
    EXPECT_EQ(app().send("DELETE", "/api/uploads/" + id, u).status, 200);
    EXPECT_EQ(put_chunk(u, id, "0", "x").status, 404);
}

TEST(UploadSessions, CompletionRefusalsKeepOrDropTheSession) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Missing chunks: 409 and the session stays for the rest.
    auto id = start_id(u, start_body("file", 65'536 * 4 + 5, 65'536, 5));
    // Leaves a gap at 2 as well as the missing end, so completion has to count the chunks present
    // and not go by the highest index.
    for (const char* i : {"0", "1", "3"}) ASSERT_EQ(put_chunk(u, id, i, std::string(65'536, 'a')).status, 200);
    auto r = complete(u, id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"分片未收齐（3/5）"})");
    put_chunk(u, id, "2", std::string(65'536, 'a'));
    put_chunk(u, id, "4", "12345");
    EXPECT_EQ(complete(u, id).status, 200);
    // The successful completion used up the session, so a repeat finds none.
    EXPECT_EQ(complete(u, id).body, R"({"detail":"上传会话不存在或已过期"})");

    // Unlike the 409 above, these refusals are final and drop the session. The first plan has one
    // chunk too many for 131,072 bytes, which the start tolerates and completion does not. "abc"
    // against a size of 2 fails on length, "abd" on the digest alone. IMAGE/PNG is refused here
    // because the declared type must be lowercase, unlike in the form upload. The width of
    // 3,000,000,000 is beyond a signed 32-bit integer.
    struct Case {
        std::string kind;
        std::string extra;
        std::vector<std::string> chunks;
        std::int64_t size;
        std::string detail;
    } cases[] = {
        {"file", "", {std::string(65'536, 'a'), std::string(65'536, 'a'), ""}, 131'072, "分片规划与文件大小不符"},
        {"file", "", {"abc"}, 2, "分片拼装校验不符，请重新上传"},
        {"file", ",\"sha256\":\"" + services::sha256_hex("abc") + "\"", {"abd"}, 3, "分片拼装校验不符，请重新上传"},
        {"file", ",\"sha256\":\"" + std::string(64, 'A') + "\"", {"abc"}, 3, "分片拼装校验不符，请重新上传"},
        {"image", ",\"mime\":\"IMAGE/PNG\"", {"not an image"}, 12, "仅支持 jpg / png / webp / gif 图片"},
        {"image", ",\"mime\":\"image/png\"", {"not an image"}, 12, "文件内容不是有效的图片，已拒绝"},
        {"image", ",\"purpose\":\"photos\"", {kJpeg}, static_cast<std::int64_t>(kJpeg.size()), "图片用途不合法"},
        {"image", ",\"width\":3000000000", {kJpeg}, static_cast<std::int64_t>(kJpeg.size()),
         "文件校验未通过，请确认内容后重试"},
        {"audio", ",\"mime\":\"audio/webm\"", {"no sound"}, 8, "文件内容不是有效的音频，已拒绝"},
        {"audio", ",\"mime\":\"audio/flac\"", {"no sound"}, 8, "仅支持 webm / m4a / aac / mp3 / ogg / wav 录音"},
        {"model", "", {"solid x"}, 7, "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 文件"},
    };
    for (const auto& c : cases) {
        std::string body = start_body(c.kind, c.size, 65'536, c.chunks.size(), c.extra);
        // start_body always writes f.bin, so the model case swaps in a name whose extension is not
        // on the list. The 5 is the length of "f.bin".
        if (c.kind == "model") body.replace(body.find("f.bin"), 5, "f.fbx");
        auto sid = start_id(u, body);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) put_chunk(u, sid, std::to_string(i), c.chunks[i]);
        auto res = complete(u, sid);
        EXPECT_EQ(res.status, 400) << c.detail;
        EXPECT_EQ(res.body, "{\"detail\":\"" + c.detail + "\"}") << c.extra;
        EXPECT_FALSE(fs::exists(session_dir(u, sid))) << c.detail;
    }
    // The cases that got as far as the image checks left no row behind, including the one with the
    // oversized width.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM uploaded_images WHERE user_id = " + std::to_string(u.id)), 0);
}

TEST(UploadSessions, CompletionStoresEachKind) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // An image declared as PNG whose bytes are JPEG: stored as what the bytes are.
    std::string jpeg = kJpeg + std::string(70'000, 'j');
    // The 70,014 bytes travel as two chunks, so the type is recognised from a joined file. The
    // width is not sent and comes back as 0, and the missing purpose puts the file under notes.
    auto r = send_whole(u, "image", jpeg, 65'536, ",\"mime\":\"image/png\",\"height\":40");
    ASSERT_EQ(r.status, 200) << r.body;
    auto img = boost::json::parse(r.body).at("image");
    EXPECT_TRUE(img.at("url").as_string().ends_with(".jpg"));
    EXPECT_TRUE(img.at("url").as_string().starts_with("/uploads/users/" + std::to_string(u.id) + "/notes/img_"));
    EXPECT_EQ(img.at("width"), 0);
    EXPECT_EQ(img.at("height"), 40);
    EXPECT_EQ(img.at("duplicate"), false);
    EXPECT_EQ(slurp(file_of_url(std::string(img.at("url").as_string()))), jpeg);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM uploaded_images WHERE mime_type = 'image/jpeg' AND user_id = " +
                          std::to_string(u.id)),
              1);
    // The same bytes again: the earlier image, no new file or row; another purpose stores anew.
    auto again = send_whole(u, "image", jpeg, 65'536);
    EXPECT_EQ(boost::json::parse(again.body).at("image").at("id"), img.at("id"));
    EXPECT_EQ(boost::json::parse(again.body).at("image").at("duplicate"), true);
    auto cover = send_whole(u, "image", jpeg, 65'536, ",\"purpose\":\"cover\"");
    EXPECT_NE(boost::json::parse(cover.body).at("image").at("url").as_string().find("/covers/"), std::string::npos);
    // A start that names the digest answers the duplicate at once.
    auto dup = start(u, start_body("image", jpeg.size(), 65'536, 2, ",\"sha256\":\"" + services::sha256_hex(jpeg) + "\""));
    // There is nothing to send, so no session is opened: the id is empty and the image comes with
    // the answer. A client must look at the duplicate flag before using the id.
    auto dv = boost::json::parse(dup.body);
    EXPECT_EQ(dv.at("upload_id"), "");
    EXPECT_EQ(dv.at("duplicate"), true);
    EXPECT_EQ(dv.at("image").at("id"), img.at("id"));

    // A recording recorded as m4a whose bytes are Ogg is stored as .ogg.
    auto audio = send_whole(u, "audio", "OggS" + std::string(100, 'o'), 65'536, ",\"mime\":\"audio/x-m4a\"");
    ASSERT_EQ(audio.status, 200) << audio.body;
    auto av = boost::json::parse(audio.body).at("audio");
    EXPECT_TRUE(av.at("filename").as_string().ends_with(".ogg"));
    EXPECT_EQ(av.at("original_name"), "f.bin");
    EXPECT_EQ(av.at("size"), 104);
    EXPECT_TRUE(fs::exists(file_of_url(std::string(av.at("url").as_string()))));

    std::string stl = "solid part\nfacet normal 0 0 1\nendsolid";
    // Written by hand because start_body fixes the name, and here the name decides: no type is
    // declared, and .STL gives the stored file its lowercase extension.
    auto id = start_id(u, "{\"kind\":\"model\",\"filename\":\"Bracket.STL\",\"size\":" + std::to_string(stl.size()) +
                              ",\"chunk_size\":65536,\"total_chunks\":1}");
    put_chunk(u, id, "0", stl);
    auto model = complete(u, id);
    EXPECT_TRUE(boost::json::parse(model.body).at("model").at("url").as_string().ends_with(".stl")) << model.body;

    // An attachment bound to the note named at the start; the cleaned name gives the extension.
    auto note = test_db().insert_note({.user_id = u.id});
    id = start_id(u, "{\"kind\":\"file\",\"filename\":\"dir/Report .PDF\",\"size\":3,\"chunk_size\":1,\"total_chunks\":1,"
                     "\"note_id\":" + std::to_string(note) + "}");
    // One chunk is enough for 3 bytes although the body asked for a chunk size of 1, because the
    // server raises it to 65,536. The directory part of the name is dropped, the space before the
    // dot stays, and the type is derived from the extension.
    put_chunk(u, id, "0", "pdf");
    auto file = complete(u, id);
    ASSERT_EQ(file.status, 200) << file.body;
    auto fv = boost::json::parse(file.body).at("file");
    EXPECT_EQ(fv.at("original_name"), "Report .PDF");
    EXPECT_EQ(fv.at("ext"), "pdf");
    EXPECT_EQ(fv.at("mime_type"), "application/pdf");
    EXPECT_EQ(fv.at("note_id"), note);
    EXPECT_TRUE(file.body.starts_with("{\"file\":{\"id\":")) << file.body;
    EXPECT_FALSE(fs::exists(session_dir(u, id)));

    // The whole answers, members in their order.
    auto text = [](const boost::json::value& v, const char* key) { return json::quote(std::string(v.at(key).as_string())); };
    auto mv = boost::json::parse(model.body).at("model");
    // Compared as text because two parsed objects are equal in any member order. The ids, URLs,
    // stored names and times vary between runs and are taken from the answers themselves, so these
    // lines check the order, the fixed members and the absence of extra ones.
    const std::vector<std::pair<std::string, std::string>> whole{
        {r.body, R"({"image":{"id":)" + std::to_string(img.at("id").as_int64()) + R"(,"url":)" + text(img, "url") +
                     R"(,"filename":)" + text(img, "filename") + R"(,"original_name":"f.bin","size":)" + std::to_string(jpeg.size()) +
                     R"(,"width":0,"height":40,"purpose":"note","duplicate":false}})"},
        {audio.body, R"({"audio":{"url":)" + text(av, "url") + R"(,"filename":)" + text(av, "filename") +
                         R"(,"size":104,"original_name":"f.bin"}})"},
        {model.body, R"({"model":{"url":)" + text(mv, "url") + R"(,"filename":)" + text(mv, "filename") +
                         R"(,"size":)" + std::to_string(stl.size()) + R"(,"original_name":"Bracket.STL"}})"},
        {file.body, R"({"file":{"id":)" + std::to_string(fv.at("id").as_int64()) + R"(,"url":)" + text(fv, "url") +
                        R"(,"filename":)" + text(fv, "filename") + R"(,"original_name":"Report .PDF","ext":"pdf",)"
                        R"("mime_type":"application/pdf","size":3,"note_id":)" + std::to_string(note) +
                        R"(,"created_at":)" + text(fv, "created_at") + "}}"},
    };
    for (const auto& [got, want] : whole) EXPECT_EQ(got, want);
}

TEST(UploadSessions, CompletionKeepsTheFirstChunksFile) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // One chunk covers the case with nothing to append, three the case where the first file has to
    // grow to 65,536 + 65,536 + 1,000 = 132,072 bytes.
    for (int chunks : {1, 3}) {
        std::string bytes;
        // A different letter per chunk makes a swapped or repeated chunk show up when the bytes
        // are compared.
        for (int i = 0; i < chunks; ++i) bytes += std::string(i + 1 < chunks ? 65'536 : 1'000, static_cast<char>('a' + i));
        auto id = start_id(u, start_body("file", bytes.size(), 65'536, chunks));
        for (int i = 0; i < chunks; ++i)
            ASSERT_EQ(put_chunk(u, id, std::to_string(i), bytes.substr(i * 65'536, 65'536)).status, 200);
        struct stat first {};
        // Has to be read before completion, which removes the session directory. lstat does not
        // follow links, so a stored symbolic link would show its own inode and fail the
        // comparison.
        ASSERT_EQ(::lstat((session_dir(u, id) / "parts" / "000000.part").c_str(), &first), 0);
        auto r = complete(u, id);
        ASSERT_EQ(r.status, 200) << r.body;
        auto stored = file_of_url(std::string(boost::json::parse(r.body).at("file").at("url").as_string()));
        EXPECT_EQ(slurp(stored), bytes) << chunks;
        // The joined file is the first chunk's own file, grown: its bytes were not written again.
        struct stat joined {};
        ASSERT_EQ(::lstat(stored.c_str(), &joined), 0);
        // An inode number is unique only within one filesystem, so the device is compared with it.
        // A rename keeps both, whereas a copy to a new file would not.
        EXPECT_EQ(joined.st_ino, first.st_ino) << chunks;
        EXPECT_EQ(joined.st_dev, first.st_dev) << chunks;
        EXPECT_FALSE(fs::exists(session_dir(u, id)));
    }
    // A digest that does not match drops the session; the chunks are not left behind anywhere.
    auto id = start_id(u, start_body("file", 65'537, 65'536, 2, ",\"sha256\":\"" + std::string(64, '0') + "\""));
    put_chunk(u, id, "0", std::string(65'536, 'x'));
    put_chunk(u, id, "1", "y");
    auto bad = complete(u, id);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"detail":"分片拼装校验不符，请重新上传"})");
    EXPECT_FALSE(fs::exists(session_dir(u, id)));
    // The whole directory must be empty, not just free of this session's files, so the check
    // relies on no other upload being under way. is_empty throws if the directory does not exist.
    EXPECT_TRUE(fs::is_empty(app().uploads() / ".incoming"));
}

TEST(UploadSessions, CompletionRechecksTheNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto owner = app().user();
    auto editor = app().user();
    auto note = test_db().insert_note({.user_id = owner.id});
    // The edit permission lets this user name the owner's note when the session starts; without it
    // the start would be refused, as a foreign note is in the limits test.
    test_db().run(test_db().pool().execute(
        "INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, 'edit', NOW())", note,
        editor.id));
    auto id = start_id(editor, "{\"kind\":\"file\",\"filename\":\"a.txt\",\"size\":2,\"chunk_size\":1,\"total_chunks\":1,"
                               "\"note_id\":" + std::to_string(note) + "}");
    put_chunk(editor, id, "0", "hi");
    // Takes the permission away between the start and completion. The upload still succeeds, but
    // the attachment is stored without a note, so the bytes are kept and the note gains nothing
    // from someone who may no longer edit it.
    test_db().run(test_db().pool().execute("DELETE FROM note_collaborators WHERE note_id = ?", note));
    auto r = complete(editor, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(boost::json::parse(r.body).at("file").at("note_id").is_null());
}

TEST(UploadSessions, RacingCompletionsAndChunks) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto id = start_id(u, start_body("file", 65'536 + 3, 65'536, 2));
    // Parallel copies of one index: one chunk file, whole, whichever came last.
    std::vector<std::thread> puts;
    // The letter is captured by value because the loop variable changes and ends before the
    // threads do. The rest is captured by reference, which holds since the threads are joined in
    // this scope.
    for (char c : {'a', 'b', 'c', 'd'})
        puts.emplace_back([&, c] { EXPECT_EQ(put_chunk(u, id, "0", std::string(65'536, c)).status, 200); });
    for (auto& t : puts) t.join();
    std::string chunk = slurp(session_dir(u, id) / "parts" / "000000.part");
    EXPECT_EQ(chunk.size(), 65'536u);
    // A single repeated letter means that one sender's bytes were kept whole; two writers sharing
    // a file could leave a mix of letters at the right length.
    EXPECT_EQ(chunk.find_first_not_of(chunk[0]), std::string::npos);
    put_chunk(u, id, "1", "end");

    // Each thread writes its own element and both are read after the joins, so the array needs no
    // lock. Either thread may win, hence the minimum and maximum: one 200 and one 404 in any
    // order.
    int statuses[2] = {0, 0};
    std::thread a([&] { statuses[0] = complete(u, id).status; });
    std::thread b([&] { statuses[1] = complete(u, id).status; });
    a.join();
    b.join();
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 404);
    // The statuses alone would not show a file stored twice, so the rows are counted as well.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_attachments WHERE user_id = " + std::to_string(u.id)), 1);
}

TEST(UploadSessions, StartSweepsStaleSessions) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto old_id = start_id(u, start_body("audio", 10, 65'536, 1));
    auto young_id = start_id(u, start_body("audio", 10, 65'536, 1));
    auto lonely = app().user();
    auto lonely_id = start_id(lonely, start_body("audio", 10, 65'536, 1));
    // Sets the access and modification times of a directory back by the given seconds. The lambda
    // must return void because a fatal gtest assertion returns from the function it stands in.
    auto age = [](const fs::path& dir, long seconds) {
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= seconds;
        tv[1] = tv[0];
        ASSERT_EQ(::utimes(dir.c_str(), tv), 0);
    };
    // The limit lies at 259,200 seconds, which is 72 hours. Five seconds past it must go, while 71
    // hours, or 255,600 seconds, must stay.
    age(session_dir(u, old_id), 259'200 + 5);
    age(session_dir(u, young_id), 71 * 3600);
    age(session_dir(lonely, lonely_id), 259'200 + 5);
    // Makes the sweep due at the next start, whatever time the starts above left here. It comes
    // after the ageing, so that the sweep sees the changed times.
    app().state->uploads->sweep_due = 0;
    // A third user's start sets off the sweep, which shows that it goes through all users'
    // sessions and not just those of the caller.
    start_id(app().user(), start_body("audio", 10, 65'536, 1));
    EXPECT_FALSE(fs::exists(session_dir(u, old_id)));
    EXPECT_TRUE(fs::exists(session_dir(u, young_id)));
    // This user's only session was stale, so the user's own directory goes with it. The first
    // user's directory stays because the younger session still lives there.
    EXPECT_FALSE(fs::exists(session_dir(lonely, lonely_id).parent_path()));
}

}  // namespace
}  // namespace pagelark::test
