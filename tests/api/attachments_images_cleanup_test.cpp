/*
 * Checks the image cleanup route, which answers GET and POST alike and moves a caller's
 * unreferenced image files from the uploads folder to the attachment trash. One test covers how
 * the days parameter is read; the other sets up one file or row for each reason to keep or move an
 * image, runs the cleanup once and compares the answer, the disk and the tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/attachments_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {
namespace fs = std::filesystem;

TEST(ImagesCleanup, DaysParameter) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("img_days");
    auto res = app.send("GET", "/api/images/cleanup?days=-1", u);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"days 不能为负数"})");
    // When days is repeated, the last value counts. Here that is the bad one, and two calls
    // further down a bad first value is ignored.
    res = app.send("POST", "/api/images/cleanup?days=1&days=x1", u);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body,
              R"({"detail":[{"input":"x1","loc":["query","days"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})");
    EXPECT_EQ(app.send("GET", "/api/images/cleanup?days=x&days=2", u).body,
              R"({"message":"已把 0 张未引用图片移入可恢复区","files":[]})");
    // Thirty nines are a well-formed integer, so there is no 422, but the number is too large to
    // work with and the call ends in 500. The 96,000,000 days below, some 262,000 years, still
    // give 200.
    res = app.send("GET", "/api/images/cleanup?days=" + std::string(30, '9'), u);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(app.send("GET", "/api/images/cleanup?days=96000000", u).status, 200);
}

TEST(ImagesCleanup, MovesOnlyUnreferencedOldRegularFilesOfTheCaller) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("img_sel"), other = app.user("img_sel_o");
    std::string dir = "users/" + std::to_string(u.id) + "/notes/";
    for (auto name : {"old.png", "nulltime.png", "recent.png", "shared.png", "versioned.png", "other.png"})
        app.write(app.uploads() / dir / name, "IMG");
    app.write(app.uploads() / "flat.png", "IMG");
    fs::create_directories(app.uploads() / dir / "folder.png");
    // The link points to a file that does qualify, so only its being a link keeps it from being
    // moved.
    fs::create_symlink(app.uploads() / dir / "old.png", app.uploads() / dir / "link.png");

    app.add_image(u.id, "old.png", dir + "old.png", "2020-01-01 00:00:00");
    app.add_image(u.id, "nulltime.png", dir + "nulltime.png", std::nullopt);
    // A creation time in the future keeps this image recent under any cutoff, even with days=0 at
    // the end. The row above has no creation time at all and counts as old.
    app.add_image(u.id, "recent.png", dir + "recent.png", "2999-01-01 00:00:00");
    app.add_image(u.id, "shared.png", dir + "shared.png");
    app.add_image(u.id, "versioned.png", dir + "versioned.png");
    app.add_image(u.id, "missing.png", dir + "missing.png");
    app.add_image(u.id, "folder.png", dir + "folder.png");
    app.add_image(u.id, "link.png", dir + "link.png");
    app.add_image(u.id, "bad.png", "../" + dir + "old.png");
    app.add_image(u.id, "flat.png", std::string(""));
    // The file lies in the caller's folder but the row belongs to someone else. Rows are picked by
    // owner, so it stays.
    app.add_image(other.id, "other.png", dir + "other.png");
    // References are searched across users: a note of another user keeps the caller's image alive.
    // The version row below does the same with text that no current note holds.
    test_db().insert_note({.user_id = other.id, .content = "/uploads/" + dir + "shared.png"});
    auto n = test_db().insert_note({.user_id = u.id, .content = std::string("")});
    sql_exec("INSERT INTO note_versions (note_id, content) VALUES (" + id_text(n) + ", '/uploads/" + dir +
             "versioned.png')");

    auto res = app.send("GET", "/api/images/cleanup", u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"message":"已把 3 张未引用图片移入可恢复区","files":[")" + dir + R"(old.png",")" + dir +
                            R"(nulltime.png","flat.png"]})");
    EXPECT_FALSE(fs::exists(app.uploads() / dir / "old.png"));
    EXPECT_TRUE(fs::exists(app.uploads() / dir / "recent.png"));
    EXPECT_TRUE(fs::exists(app.uploads() / dir / "other.png"));
    // The flat file names no owner: it lands in folder 0, in nobody's list.
    EXPECT_TRUE(fs::exists(app.data() / "attachment_trash" / "0" / "flat.png"));
    // Three files moved, but the flat one is not filed under the caller, which leaves 2.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE user_id = " + id_text(u.id)), 2);
    // Ten rows were added for the caller and three went with their files. Rows that were passed
    // over stay, even those whose file is missing or whose path is refused.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM uploaded_images WHERE user_id = " + id_text(u.id)), 7);
    // POST does the same; nothing is left to move.
    EXPECT_EQ(app.send("POST", "/api/images/cleanup?days=0", u).body,
              R"({"message":"已把 0 张未引用图片移入可恢复区","files":[]})");
}

}  // namespace
}  // namespace pagelark::test
