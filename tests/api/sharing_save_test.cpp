/*
 * Checks what happens when one user saves a note that another user has shared: the copied row, the
 * copied upload files, the save counter and the reward points. The route tests set up a sharer, a
 * saver and a share token, post to the save address, then read the database and the disk to see
 * the effect; one test calls the link-copying service directly. upload_root() has to run before a
 * request that touches files, because its first call points the shared application at a temporary
 * directory. The tests share that directory, and it is removed at process exit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "path_settings.hpp"
#include "services/sharing/share_save.hpp"
#include "support/sharing_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes running at the same time out of each other's
// files. The member initializer runs before the constructor body, so path is complete when the
// directory is made and handed to the application.
struct UploadRoot {
    fs::path path = fs::temp_directory_path() / ("pagelark-share-save-" + std::to_string(::getpid()));
    UploadRoot() {
        fs::create_directories(path);
        notes_app().process().config.paths->upload_dir = path;
    }
    // Filesystem errors go into ec and are dropped; an exception leaving a destructor would end
    // the process.
    ~UploadRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The local static is built on the first call and destroyed at exit. Tests call this even when
// they ignore the returned path, since the call is what sets upload_dir.
fs::path upload_root() {
    static UploadRoot root;
    return root.path;
}

// Parent directories are made first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the bytes are written out before a request reads the
// file.
void put_file(const std::string& rel, const std::string& bytes = "data") {
    auto p = upload_root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Counts regular files at any depth and ignores directories, so an empty folder left behind still
// gives 0. The existence check is needed because the iterator throws on a missing directory, which
// a user without copies may well have.
std::size_t files_under(const std::string& rel) {
    auto p = upload_root() / rel;
    if (!fs::exists(p)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) ++n;
    return n;
}

std::string save_path(const std::string& token) { return "/api/shares/" + token + "/save"; }

TEST(ShareSave, SavesTheShownTextIntoTheLibrary) {
    PAGELARK_REQUIRE_TEST_DB();
    upload_root();
    auto& app = notes_app();
    auto sharer = app.user("save_sharer");
    auto saver = app.user("save_saver");
    auto note = test_db().insert_note({.user_id = sharer.id, .title = "原题", .content = "原文 ?via=abc", .tags = "甲",
                                       .importance = 3});
    auto token = s_share(sharer, note);  // private: the token is enough
    // The owner is refused even with a valid token. Neither this refusal nor the unknown token
    // below may raise save_count, which the later check for 1 relies on.
    EXPECT_EQ(s_send("POST", save_path(token), sharer).body, R"({"detail":"这是你自己分享的笔记，无需保存"})");
    EXPECT_EQ(s_send("POST", save_path("nothing"), saver).body, R"({"detail":"分享链接不存在或已被取消"})");
    auto res = s_send("POST", save_path(token), saver);
    ASSERT_EQ(res.status, 201) << res.body;
    auto new_id = json_int(res.body, "note_id");
    EXPECT_EQ(res.body, R"({"message":"已保存到我的笔记库","note_id":)" + id_text(new_id) + "}");
    // Joining the columns compares them in one go. CONCAT yields NULL as soon as one part is NULL,
    // so a match also shows that each column is filled.
    EXPECT_EQ(sql_text("SELECT CONCAT(user_id, '|', title, '|', content, '|', category, '|', tags, '|', importance) FROM "
                       "notes WHERE id = " + id_text(new_id)),
              id_text(saver.id) + "|原题|原文 ?via=abc|默认分类|甲|3");
    // The category is held twice, as text in the note and as a link row, and both have to name the
    // default category.
    EXPECT_EQ(sql_text("SELECT c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE "
                       "nc.note_id = " + id_text(new_id)),
              "默认分类");
    EXPECT_EQ(sql_int("SELECT save_count FROM note_shares WHERE id = (SELECT id FROM note_shares WHERE token = '" + token +
                      "')"),
              1);

    // Snapshot taken with a NULL title: the live title with the frozen text.
    sql_exec("UPDATE note_shares SET use_snapshot = 1, snapshot_content = '冻结', snapshot_title = NULL, snapshot_tags = "
             "NULL, snapshot_at = NOW() WHERE token = '" + token + "'");
    // The NULL snapshot_tags fall back to the live tags just as the title does, hence 甲 after the
    // frozen text.
    auto snap = json_int(s_send("POST", save_path(token), saver).body, "note_id");
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', content, '|', tags) FROM notes WHERE id = " + id_text(snap)),
              "原题|冻结|甲");
    // Five saves reach the first save milestone once.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s_send("POST", save_path(token), saver).status, 201);
    EXPECT_EQ(sql_text("SELECT CONCAT(COUNT(*), '|', SUM(amount)) FROM point_logs WHERE reason = 'save_m5' AND user_id = " +
                       id_text(sharer.id)),
              "1|10");
}

TEST(ShareSave, CopiesTheSharersLinkedFiles) {
    PAGELARK_REQUIRE_TEST_DB();
    upload_root();
    auto& app = notes_app();
    auto sharer = app.user("save_files");
    auto saver = app.user("save_files_to");
    auto o = id_text(sharer.id);
    // The files probe different names: an ordinary image, a name without a dot, an extension of 20
    // letters, and a file that belongs to another user.
    put_file("users/" + o + "/notes/a.png", "png-bytes");
    put_file("users/" + o + "/models/scene");
    put_file("users/" + o + "/attachments/doc.abcdefghijklmnopqrst");
    put_file("users/9/notes/f.png");
    // a.png is linked three times: with a query string inside image markup, bare, and with a full
    // stop right after it that must not be taken as part of the link.
    std::string content = "![](/uploads/users/" + o + "/notes/a.png?via=TOKEN1) twice /uploads/users/" + o +
                          "/notes/a.png and See /uploads/users/" + o + "/notes/a.png.\n" +
                          "/uploads/users/9/notes/f.png /uploads/users/" + o + "/notes/../notes/a.png /uploads/users/" +
                          o + "/notes/missing.png /uploads/users/" + o + "/models/scene /uploads/users/" + o +
                          "/attachments/doc.abcdefghijklmnopqrst";
    auto token = s_share(sharer, s_note(sharer, "文件", content));
    auto res = s_send("POST", save_path(token), saver);
    ASSERT_EQ(res.status, 201) << res.body;
    auto saved = sql_text("SELECT content FROM notes WHERE id = " + id_text(json_int(res.body, "note_id")));
    auto s = id_text(saver.id);
    // Counted by mention there are five links to copy, but a.png is copied once for its three
    // mentions, so image, model and attachment give 3.
    EXPECT_EQ(files_under("users/" + s), 3u);
    // Every occurrence of a copied link points at the saver's copy; the token goes with it.
    EXPECT_EQ(saved.find("/uploads/users/" + o + "/notes/a.png"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("TOKEN1"), std::string::npos);
    auto img = saved.find("/uploads/users/" + s + "/notes/img_");
    ASSERT_NE(img, std::string::npos) << saved;
    // The link runs up to the closing bracket of the image markup. It can end in .png only if the
    // query string went away with the old name.
    auto copy_link = saved.substr(img, saved.find(')', img) - img);
    EXPECT_TRUE(copy_link.ends_with(".png"));
    EXPECT_NE(saved.find("twice " + copy_link + " and See " + copy_link + ".\n"), std::string::npos) << saved;
    // substr(9) drops the nine characters of "/uploads/" and leaves a path relative to the upload
    // root.
    std::ifstream copied(upload_root() / copy_link.substr(9));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "png-bytes");
    // Foreign owners, "..", and missing files keep their links.
    EXPECT_NE(saved.find("/uploads/users/9/notes/f.png"), std::string::npos);
    EXPECT_NE(saved.find("/uploads/users/" + o + "/notes/../notes/a.png"), std::string::npos);
    EXPECT_NE(saved.find("/uploads/users/" + o + "/notes/missing.png"), std::string::npos);
    EXPECT_NE(saved.find("/uploads/users/" + s + "/models/mdl_"), std::string::npos);
    // The name scene has no dot, and the copy takes the whole name as its extension.
    EXPECT_NE(saved.find(".scene /uploads/users/" + s + "/attachments/"), std::string::npos) << saved;
    // The extension is cut to 16 letters: abcdefghijklmnopqrst has 20 and loses q, r, s and t.
    EXPECT_TRUE(saved.ends_with(".abcdefghijklmnop")) << saved;
}

TEST(ShareSave, AttachmentNamesAndTheFiftyLinkCap) {
    PAGELARK_REQUIRE_TEST_DB();
    auto root = upload_root();
    put_file("users/7/attachments/r.pdf");
    std::string content;
    // Sixty images come first, so the attachment is the 61st link and lies beyond the cap.
    for (int i = 0; i < 60; ++i) {
        put_file("users/7/notes/n" + std::to_string(i) + ".png");
        content += "/uploads/users/7/notes/n" + std::to_string(i) + ".png\n";
    }
    content += "/uploads/users/7/attachments/r.pdf";
    auto out = services::sharing::copy_linked_uploads(root, content, UserId{7}, CallerId{12},
                                                      make_wall_time(2024, 3, 5, 9, 7, 3));
    EXPECT_EQ(out.files.size(), 50u);
    // Counting from n0, n49 is the 50th link and the last one copied, while n50 is the first to
    // keep its address.
    EXPECT_NE(out.content.find("/uploads/users/7/notes/n50.png\n"), std::string::npos);
    EXPECT_EQ(out.content.find("/uploads/users/7/notes/n49.png\n"), std::string::npos);
    EXPECT_NE(out.content.find("/uploads/users/7/attachments/r.pdf"), std::string::npos);

    // Alone, the same attachment is under the cap and gets copied, so it was its position that
    // kept it back above.
    auto one = services::sharing::copy_linked_uploads(root, "/uploads/users/7/attachments/r.pdf", UserId{7}, CallerId{12},
                                                      make_wall_time(2024, 3, 5, 9, 7, 3));
    ASSERT_EQ(one.files.size(), 1u);
    // rfind at position 0 can match only at the start, which makes this a prefix check. The time
    // passed in gives both the folder 2024/03 and the stamp 20240305_090703.
    EXPECT_EQ(one.content.rfind("/uploads/users/12/attachments/2024/03/att_20240305_090703_", 0), 0u) << one.content;
    EXPECT_TRUE(one.content.ends_with(".pdf"));
}

TEST(ShareSave, AFailedSaveLeavesNoNoteAndNoCopies) {
    PAGELARK_REQUIRE_TEST_DB();
    upload_root();
    auto& app = notes_app();
    auto sharer = app.user("save_fail");
    auto saver = app.user("save_fail_to");
    put_file("users/" + id_text(sharer.id) + "/notes/x.png");
    auto token = s_share(sharer, s_note(sharer, "失败", "/uploads/users/" + id_text(sharer.id) + "/notes/x.png"));
    // Taking the link table away makes the save fail inside the server. The share is created
    // before this, so only the save meets the missing table.
    sql_exec("RENAME TABLE note_categories TO note_categories_away");
    auto res = s_send("POST", save_path(token), saver);
    // Renamed back before the first check, so the table is in place again whatever the checks
    // find; other tests need it.
    sql_exec("RENAME TABLE note_categories_away TO note_categories");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(saver.id)), 0);
    // The note row is undone by the database, but copied files are not part of a transaction and
    // have to be removed separately.
    EXPECT_EQ(files_under("users/" + id_text(saver.id)), 0u);
    EXPECT_EQ(sql_int("SELECT save_count FROM note_shares WHERE token = '" + token + "'"), 0);
}

}  // namespace
}  // namespace pagelark::test
