/*
 * Checks the report served by GET /api/attachments/usage: its exact JSON, the places that count as
 * a reference to a file, its grace_days parameter and its rate limit. The two report tests plant
 * files on disk, database rows that describe them and texts that link to them, with the clock
 * pinned so that ages in days are fixed. They then compare the whole body with one expected
 * string, in which a file is in use, named by old note versions only, or orphaned. The last two
 * tests need no files and look at status codes, the echoed setting and a header.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/attachments/id_set.hpp"
#include "support/attachments_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// 2024-06-01 12:00:00 in +08:00.
const sys_seconds kNow = sys_days(year(2024) / 6 / 1) + hours(4);

// Audio and ebook files get no database row here, so their age comes from the modification time.
// The file system has its own clock type, hence the conversion.
void set_mtime(const fs::path& p, sys_seconds t) {
    fs::last_write_time(p, file_clock::from_sys(t));
}

// Compares the response byte for byte, so key order and list order are part of the contract. The
// nine counted files differ in size, so one put in the wrong class shows up in the byte sums: 22
// for images, 10 for audio, 17 for ebooks and 23 for documents make 72.
TEST(AttachmentUsage, ReportIsByteExact) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    app.process().clock.pin(kNow);
    auto a = app.user("usage_a"), b = app.user("usage_b");
    std::string A = std::to_string(a.id);
    auto& db = test_db();
    std::string u = "users/" + A;

    app.write(app.uploads() / u / "notes/in.png", std::string(10, 'i'));
    app.write(app.uploads() / u / "notes/shared.png", std::string(7, 's'));
    app.write(app.uploads() / u / "notes/orphan.png", std::string(5, 'o'));
    app.write(app.uploads() / u / "files/v.pdf", std::string(20, 'v'));
    app.write(app.uploads() / u / "files/late.pdf", std::string(3, 'l'));
    // Exactly 31 days before the pinned clock, which gives the age_days of 31 expected for the
    // files stamped with it.
    auto old = sys_days(year(2024) / 5 / 1) + hours(4);
    set_mtime(app.write(app.uploads() / u / "audios/b.mp3", std::string(6, 'b')), old);
    set_mtime(app.write(app.uploads() / u / "audios/A.mp3", std::string(4, 'a')), old);
    // Neither x.tmp nor report.pdf among the ebooks is counted: the expected audio and ebook
    // counts both stay at 2.
    app.write(app.uploads() / u / "audios/x.tmp", "t");
    app.write(app.data() / "ebooks" / A / "abc123.epub", std::string(8, 'e'));
    set_mtime(app.write(app.data() / "ebooks" / A / "zzz.epub", std::string(9, 'z')), old);
    app.write(app.data() / "ebooks" / A / "report.pdf", "r");

    app.add_image(a.id, "in.png", u + "/notes/in.png");
    app.add_image(a.id, "shared.png", u + "/notes/shared.png");
    // This row has no file on disk. The image count stays at 3, so a row alone adds nothing to the
    // report.
    app.add_image(a.id, "gone.png", u + "/notes/gone.png");
    // Exactly seven days old: the age equals grace_days and the file is already outside the grace
    // period. late.pdf below is one second younger, so its age rounds down to 6 and it is still
    // within grace.
    app.add_image(a.id, "orphan.png", u + "/notes/orphan.png", "2024-05-25 12:00:00");
    // Added without a date, the row yields an age of 1613 days. The file was written moments ago,
    // so the age must come from the row and not from the file.
    app.add_attachment(a.id, u + "/files/v.pdf");
    app.add_attachment(a.id, u + "/files/late.pdf", std::nullopt, "2024-05-25 12:00:01");

    // The sha256 in the properties puts abc123.epub in use. The plain link to zzz.epub does not:
    // that file stays an orphan, though with this note's title in referenced_by.
    auto n1 = db.insert_note({.user_id = a.id,
                              .title = "笔记一",
                              .content = "![](/uploads/" + u + "/notes/in.png) [书](/uploads/ebooks/" + A + "/zzz.epub)",
                              .properties = std::string(R"({"ebook":{"sha256":"abc123"}})")});
    auto n2 = db.insert_note({.user_id = a.id, .title = "笔记二", .content = std::string("无")});
    auto n3 = db.insert_note({.user_id = a.id, .title = "笔记三", .content = std::string("")});
    // A cover counts as a use just like a link in the text: this empty note reaches top_notes
    // through in.png alone.
    sql_exec("UPDATE notes SET cover_url = '/uploads/" + u + "/notes/in.png' WHERE id = " + id_text(n3));
    auto nb = db.insert_note({.user_id = b.id, .title = "别人的", .content = "/uploads/" + u + "/notes/shared.png"});
    // Both versions name v.pdf and no current text does, so it becomes version_only. One version
    // belongs to b's note, which is why referenced_by lists just 笔记二.
    for (auto id : {n2, nb})
        sql_exec("INSERT INTO note_versions (note_id, user_id, title, content) VALUES (" + id_text(id) +
                 ", 0, 'v', '旧 /uploads/" + u + "/files/v.pdf')");
    // A trash row without a size still counts as a row but adds no bytes: 2 rows, 11 bytes.
    sql_exec("INSERT INTO attachment_trash (user_id, size) VALUES (" + A + ", 11), (" + A + ", NULL)");

    // The two notes tie at one attachment and 10 bytes. Filling the same set type here gives their
    // expected order without assuming which id comes out first.
    services::IdSet order;
    order.insert(n1);
    order.insert(n3);
    std::string top;
    for (auto id : order.ids()) {
        if (!top.empty()) top += ",";
        top += R"({"id":)" + id_text(id) + R"(,"title":")" + (id == n1 ? "笔记一" : "笔记三") +
               R"(","attachments":1,"bytes":10})";
    }
    auto pair = [](int c, int b) { return R"({"count":)" + std::to_string(c) + R"(,"bytes":)" + std::to_string(b) + "}"; };
    // Arguments are pairs of count and bytes: the total, then in use, version only and orphan. For
    // images, 3 files with 22 bytes split into 2 with 17, none, and 1 with 5.
    auto type = [&](int c, int b, int ic, int ib, int vc, int vb, int oc, int ob) {
        return R"({"count":)" + std::to_string(c) + R"(,"bytes":)" + std::to_string(b) + R"(,"in_use":)" +
               pair(ic, ib) + R"(,"version_only":)" + pair(vc, vb) + R"(,"orphan":)" + pair(oc, ob) + "}";
    };
    // In-use bytes are 10 + 7 + 8 = 25, version-only bytes 20 and orphan bytes 5 + 3 + 4 + 6 + 9 =
    // 27. The orphan list runs image, file, audio, ebook, which is not the order of the types
    // object, and A.mp3 precedes b.mp3 although it was written second.
    std::string expected =
        R"({"user_id":)" + A + R"(,"grace_days":7,"retention_days":30,)" +
        R"("totals":{"bytes":72,"in_use_bytes":25,"version_only_bytes":20,"orphan_bytes":27},)" +
        R"("types":{"image":)" + type(3, 22, 2, 17, 0, 0, 1, 5) + R"(,"audio":)" + type(2, 10, 0, 0, 0, 0, 2, 10) +
        R"(,"model":)" + type(0, 0, 0, 0, 0, 0, 0, 0) + R"(,"ebook":)" + type(2, 17, 1, 8, 0, 0, 1, 9) +
        R"(,"file":)" + type(2, 23, 0, 0, 1, 20, 1, 3) + "}," +
        R"("orphans":[)" +
        R"({"kind":"image","name":"原图-orphan.png","rel":")" + u +
        R"(/notes/orphan.png","size":5,"age_days":7,"within_grace":false,"referenced_by":[]},)" +
        R"({"kind":"file","name":"文档.pdf","rel":")" + u +
        R"(/files/late.pdf","size":3,"age_days":6,"within_grace":true,"referenced_by":[]},)" +
        R"({"kind":"audio","name":"A.mp3","rel":")" + u +
        R"(/audios/A.mp3","size":4,"age_days":31,"within_grace":false,"referenced_by":[]},)" +
        R"({"kind":"audio","name":"b.mp3","rel":")" + u +
        R"(/audios/b.mp3","size":6,"age_days":31,"within_grace":false,"referenced_by":[]},)" +
        R"({"kind":"ebook","name":"zzz.epub","rel":"ebooks/)" + A +
        R"(/zzz.epub","size":9,"age_days":31,"within_grace":false,"referenced_by":["笔记一"]}],)" +
        R"("orphans_total":5,"version_refs":[)" +
        R"({"kind":"file","name":"文档.pdf","rel":")" + u +
        R"(/files/v.pdf","size":20,"age_days":1613,"within_grace":false,"referenced_by":["笔记二"]}],)" +
        R"("version_refs_total":1,"top_notes":[)" + top + R"(],"trash":{"count":2,"bytes":11}})";
    auto res = app.send("GET", "/api/attachments/usage", a);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(res.body, expected);

    // Another user's note decided "in use" for shared.png but is never named,
    // and the other user sees none of the caller's files.
    auto other = app.send("GET", "/api/attachments/usage", b);
    EXPECT_NE(other.body.find(R"("totals":{"bytes":0,)"), std::string::npos) << other.body;
}

// Every table the scan reads, texts that are NULL, and rows past the first
// page of notes and of versions.
TEST(AttachmentUsage, EverySourceAndLaterPages) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    app.process().clock.pin(kNow);
    auto a = app.user("usage_src"), b = app.user("usage_src2");
    std::string A = std::to_string(a.id), B = std::to_string(b.id);
    std::string u = "users/" + A + "/notes/";
    // The words around the path make the scan find it inside a longer text, not just as the full
    // value of a column.
    auto ref = [&](const std::string& file) { return "x /uploads/" + u + file + " y"; };
    // Builds an SQL literal without escaping, which works because the file names contain no quote.
    auto quoted = [&](const std::string& file) { return "'" + ref(file) + "'"; };

    // Rows that name nothing come first, so the named ones sit past one page.
    std::string notes = "INSERT INTO notes (user_id, title, content, cover_url, properties) VALUES ";
    std::string versions = "INSERT INTO note_versions (note_id, user_id, content) VALUES ";
    auto filler = test_db().insert_note({.user_id = b.id});
    for (int i = 0; i < 600; ++i) {
        // The two remainders run through the four mixes of NULL and present content and
        // properties; every sixth row has both NULL. The bare '/uploads/' is a prefix with no file
        // behind it and must match nothing.
        notes += (i ? ",(" : "(") + B + ", '填充', " + (i % 3 ? "'/uploads/'" : "NULL") + ", NULL, " +
                 (i % 2 ? "'{}'" : "NULL") + ")";
        versions += (i ? ",(" : "(") + id_text(filler) + ", 0, " + (i % 3 ? "'无'" : "NULL") + ")";
    }
    sql_exec(notes);
    sql_exec(versions);
    auto deep = test_db().insert_note({.user_id = a.id, .title = "深处", .content = ref("deep.png")});
    // The current text has no link, so version.png hangs on the version row alone. That also keeps
    // this note out of top_notes.
    auto old = test_db().insert_note({.user_id = a.id, .title = "旧版", .content = std::string("已删图")});
    sql_exec("INSERT INTO note_versions (note_id, user_id, content) VALUES (" + id_text(old) + ", 0, " +
             quoted("version.png") + ")");

    // One file per source column, so a source the scan skipped would move its file from in use to
    // orphan. The rows belong to b or, for skins, name no user: a reference keeps a's file in use
    // even when someone else made it.
    struct Source {
        std::string file, sql;
    } sources[] = {
        {"fb_content.png", "INSERT INTO feedbacks (user_id, content) VALUES (" + B + ", " + quoted("fb_content.png") + ")"},
        {"fb_images.png",
         "INSERT INTO feedbacks (user_id, content, image_urls) VALUES (" + B + ", '', " + quoted("fb_images.png") + ")"},
        {"avatar.png", "UPDATE users SET avatar_url = " + quoted("avatar.png") + " WHERE id = " + B},
        {"cover.png", "INSERT INTO categories (user_id, name, cover_url) VALUES (" + B + ", '封面', " +
                          quoted("cover.png") + ")"},
        {"skin.png", "INSERT INTO skins (name, config) VALUES ('皮肤', " + quoted("skin.png") + ")"},
        {"settings.png",
         "INSERT INTO user_settings (user_id, settings) VALUES (" + B + ", " + quoted("settings.png") + ")"},
    };
    sql_exec("INSERT INTO feedbacks (user_id, content, image_urls) VALUES (" + B + ", '无', NULL)");
    sql_exec("INSERT INTO skins (name, config) VALUES ('空', NULL)");
    // none.png is named by no text and is the one expected orphan.
    std::vector<std::string> files = {"deep.png", "version.png", "none.png"};
    for (const auto& s : sources) {
        files.push_back(s.file);
        sql_exec(s.sql);
    }
    for (const auto& f : files) {
        app.write(app.uploads() / u / f, "1");
        app.add_image(a.id, f, u + f);
    }

    // Every file holds one byte, so a count doubles as its byte sum. image(7, 1, 1) stands for 9
    // files: deep.png and the six sources in use, then version.png, then none.png.
    auto image = [](int in_use, int version_only, int orphan) {
        auto pair = [](int n) { return R"({"count":)" + std::to_string(n) + R"(,"bytes":)" + std::to_string(n) + "}"; };
        int all = in_use + version_only + orphan;
        return R"({"count":)" + std::to_string(all) + R"(,"bytes":)" + std::to_string(all) + R"(,"in_use":)" +
               pair(in_use) + R"(,"version_only":)" + pair(version_only) + R"(,"orphan":)" + pair(orphan) + "}";
    };
    std::string zero = image(0, 0, 0);
    auto unused = [&](const std::string& f, const std::string& by) {
        return R"({"kind":"image","name":"原图-)" + f + R"(","rel":")" + u + f +
               R"(","size":1,"age_days":1613,"within_grace":false,"referenced_by":[)" + by + "]}";
    };
    std::string expected =
        R"({"user_id":)" + A + R"(,"grace_days":7,"retention_days":30,)" +
        R"("totals":{"bytes":9,"in_use_bytes":7,"version_only_bytes":1,"orphan_bytes":1},)" +
        R"("types":{"image":)" + image(7, 1, 1) + R"(,"audio":)" + zero + R"(,"model":)" + zero +
        R"(,"ebook":)" + zero + R"(,"file":)" + zero + "}," + R"("orphans":[)" + unused("none.png", "") +
        R"(],"orphans_total":1,"version_refs":[)" + unused("version.png", R"("旧版")") +
        R"(],"version_refs_total":1,"top_notes":[{"id":)" + id_text(deep) +
        R"(,"title":"深处","attachments":1,"bytes":1}],"trash":{"count":0,"bytes":0}})";
    auto res = app.send("GET", "/api/attachments/usage", a);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, expected);
}

// Out-of-range numbers are clamped to 0 through 365 instead of refused, and a whole number written
// as 1.0 passes. Of a repeated parameter the last one counts: %2B9 decodes to +9 and gives 9. An
// empty value is refused, while a missing one gives 7.
TEST(AttachmentUsage, GraceDaysQuery) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto a = app.user("usage_q");
    struct Case {
        std::string query;
        int status;
        std::string want;  // the grace_days echoed, or the 422 body
    } cases[] = {
        {"", 200, "7"},
        {"?grace_days=-3", 200, "0"},
        {"?grace_days=400", 200, "365"},
        {"?grace_days=1.0", 200, "1"},
        {"?grace_days=2&grace_days=%2B9", 200, "9"},
        {"?grace_days=abc", 422,
         R"({"detail":[{"type":"int_parsing","loc":["query","grace_days"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
        {"?grace_days=", 422,
         R"({"detail":[{"type":"int_parsing","loc":["query","grace_days"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":""}]})"},
    };
    for (const auto& c : cases) {
        auto res = app.send("GET", "/api/attachments/usage" + c.query, a);
        EXPECT_EQ(res.status, c.status) << c.query;
        // With start position 0, rfind can match just at the front, so a result of 0 means the
        // body begins with this text. The comma after the number keeps 1 from matching 10.
        if (c.status == 200)
            EXPECT_EQ(res.body.rfind(R"({"user_id":)" + id_text(a.id) + R"(,"grace_days":)" + c.want + ",", 0), 0u)
                << res.body;
        else
            EXPECT_EQ(res.body, c.want);
    }
    EXPECT_EQ(call(app.router, TestRequest("GET", "/api/attachments/usage").build()).status, 401);
}

TEST(AttachmentUsage, RateLimitedPerUser) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto a = app.user("usage_rl"), b = app.user("usage_rl2");
    // Requests refused with 422 use up the allowance too, so the 31st gets 429 although its query
    // is fine.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(app.send("GET", "/api/attachments/usage?grace_days=x", a).status, 422);
    auto refused = app.send("GET", "/api/attachments/usage", a);
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.header("retry-after").has_value());
    // The allowance is kept per user: b is served while a is blocked.
    EXPECT_EQ(app.send("GET", "/api/attachments/usage", b).status, 200);
}

}  // namespace
}  // namespace pagelark::test
