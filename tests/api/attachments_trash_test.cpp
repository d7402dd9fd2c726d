/*
 * Exercises the attachment cleanup and its trash: the reading of the request body, the dry and the
 * real run, listing, restoring, purging, and undoing a batch that fails halfway. Most tests start
 * from make_files, which lays out a fixed set of files and rows for a new user, and then send a
 * real cleanup to fill the trash. Files on disk and rows in the database have to change together,
 * so the tests look at both after each step. Expected byte counts follow from the short file
 * contents written by make_files.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/attachments_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {
namespace fs = std::filesystem;

// Posts a cleanup body and returns the answer. The status is handed out only when a pointer is
// given, since many callers want just the side effect.
std::string cleanup(const NotesApp::User& u, const std::string& body, int* status = nullptr) {
    auto res = attachments_app().send("POST", "/api/attachments/cleanup", u, body);
    if (status) *status = res.status;
    return res.body;
}

// Builds one entry of a validation error. input is pasted as raw JSON, so a string has to arrive
// with its own quotes ("maybe"), while 2 or null come bare.
std::string issue(const std::string& field, const std::string& type, const std::string& msg, const std::string& input) {
    return R"({"type":")" + type + R"(","loc":["body",")" + field + R"("],"msg":")" + msg + R"(","input":)" + input +
           "}";
}

TEST(AttachmentCleanup, BodyReadingTable) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    const std::string bp = "Input should be a valid boolean, unable to interpret input";
    const std::string bt = "Input should be a valid boolean";
    // The users of this table own no files, so each count is zero and the two answers differ only
    // by mode. The real run reports moved files and the retention, the dry run its candidates.
    const std::string empty_dry =
        R"({"dry_run":true,"candidates":[],"candidate_count":0,"candidate_bytes":0,"skipped_recent":0,"live_bytes_before":0,"live_bytes_after":0})";
    const std::string empty_real =
        R"({"dry_run":false,"moved":[],"moved_count":0,"freed_bytes":0,"skipped_recent":0,"live_bytes_before":0,"live_bytes_after":0,"retention_days":30})";
    // The rows show that dry_run is true when left out, that yes and no are read in any case but
    // not with a space in front, and that 0 and 0.0 mean false. 2 is a number that cannot be read
    // as a boolean, while 0.5 and null are of the wrong type, so null is not the same as leaving
    // the field out. In the last row the errors come in the order dry_run, grace_days, although
    // the body has them the other way round.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 200, empty_dry},
        {R"({"dry_run":"No","grace_days":-3})", 200, empty_real},
        {R"({"dry_run":0,"grace_days":9999})", 200, empty_real},
        {R"({"dry_run":0.0,"grace_days":"30"})", 200, empty_real},
        {R"({"dry_run":"YES","grace_days":true})", 200, empty_dry},
        {R"({"dry_run":"maybe"})", 422, R"({"detail":[)" + issue("dry_run", "bool_parsing", bp, R"("maybe")") + "]}"},
        {R"({"dry_run":2})", 422, R"({"detail":[)" + issue("dry_run", "bool_parsing", bp, "2") + "]}"},
        {R"({"dry_run":0.5})", 422, R"({"detail":[)" + issue("dry_run", "bool_type", bt, "0.5") + "]}"},
        {R"({"dry_run":null})", 422, R"({"detail":[)" + issue("dry_run", "bool_type", bt, "null") + "]}"},
        {R"({"grace_days":2.5})", 422,
         R"({"detail":[)" +
             issue("grace_days", "int_from_float", "Input should be a valid integer, got a number with a fractional part",
                   "2.5") +
             "]}"},
        {R"({"grace_days":[]})", 422,
         R"({"detail":[)" + issue("grace_days", "int_type", "Input should be a valid integer", "[]") + "]}"},
        {R"({"grace_days":"3x","dry_run":" yes"})", 422,
         R"({"detail":[)" + issue("dry_run", "bool_parsing", bp, R"(" yes")") + "," +
             issue("grace_days", "int_parsing", "Input should be a valid integer, unable to parse string as an integer",
                   R"("3x")") +
             "]}"},
    };
    for (const auto& c : cases) {
        // A user for each row, because the table has 12 rows and an allowance covers 10 calls;
        // with one user the last two would get 429.
        auto u = app.user("clean_body");
        int status = 0;
        EXPECT_EQ(cleanup(u, c.body, &status), c.answer) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
    }
    // Refused and invalid calls use up the allowance too.
    auto u = app.user("clean_rl");
    // Each of these ten fails with 422 because "?" is no boolean. The eleventh call has a valid
    // body and is still refused.
    for (int i = 0; i < 10; ++i) cleanup(u, R"({"dry_run":"?"})");
    int status = 0;
    cleanup(u, "{}", &status);
    EXPECT_EQ(status, 429);
}

// What make_files sets up. A is the user's id as text, ready for paths and SQL, and dir is the
// user's folder below uploads. image and attachment are the ids of the live rows of the two
// orphans, kept so that tests can see whether those rows are gone.
struct Files {
    NotesApp::User u;
    std::string A, dir;
    std::int64_t image = 0, attachment = 0;
};

// An orphan image and an orphan attachment, a version-only file, a recent
// orphan and an orphan audio file.
Files make_files(const std::string& prefix) {
    auto& app = attachments_app();
    Files f;
    f.u = app.user(prefix);
    f.A = std::to_string(f.u.id);
    f.dir = "users/" + f.A;
    app.write(app.uploads() / f.dir / "notes/pic.png", "PNGDATA");
    app.write(app.uploads() / f.dir / "files/doc.pdf", "PDFDATA!!");
    app.write(app.uploads() / f.dir / "files/old.pdf", "OLD");
    app.write(app.uploads() / f.dir / "files/new.pdf", "NEW");
    // No row is added for the audio file, so a cleanup can find it only by looking at the disk.
    app.write(app.uploads() / f.dir / "audios/s.mp3", "MP3");
    f.image = app.add_image(f.u.id, "pic.png", f.dir + "/notes/pic.png");
    f.attachment = app.add_attachment(f.u.id, f.dir + "/files/doc.pdf", 77);
    app.add_attachment(f.u.id, f.dir + "/files/old.pdf");
    app.add_attachment(f.u.id, f.dir + "/files/new.pdf", std::nullopt, "2999-01-01 00:00:00");
    auto note = test_db().insert_note({.user_id = f.u.id, .title = "n", .content = std::string("")});
    // The text of this version is the only mention of old.pdf, and it is enough to keep the file.
    // The row names user 0, not the owner, so the match cannot depend on that column.
    sql_exec("INSERT INTO note_versions (note_id, user_id, content) VALUES (" + id_text(note) + ", 0, '/uploads/" +
             f.dir + "/files/old.pdf')");
    return f;
}

TEST(AttachmentCleanup, RealRunMovesOrphansAndRestoreBringsThemBack) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto f = make_files("clean_real");
    // A clash in the trash folder takes the next free name.
    app.write(app.data() / "attachment_trash" / f.A / "pic.png", "EARLIER");

    // Five files hold 7 + 9 + 3 + 3 + 3 = 25 bytes. The candidates are the image, the document and
    // the audio file, 19 bytes together. The other 6 belong to new.pdf, counted as recent, and
    // old.pdf, which is referenced and so appears in neither number.
    auto dry = cleanup(f.u, R"({"grace_days":0})");
    EXPECT_EQ(dry, R"({"dry_run":true,"candidates":[{"kind":"image","name":"原图-pic.png","rel":")" + f.dir +
                       R"(/notes/pic.png","size":7},{"kind":"file","name":"文档.pdf","rel":")" + f.dir +
                       R"(/files/doc.pdf","size":9},{"kind":"audio","name":"s.mp3","rel":")" + f.dir +
                       R"(/audios/s.mp3","size":3}],"candidate_count":3,"candidate_bytes":19,"skipped_recent":1,"live_bytes_before":25,"live_bytes_after":6})");
    // Starts again from 25 live bytes, which shows that the dry run moved nothing.
    auto real = cleanup(f.u, R"({"dry_run":false,"grace_days":0})");
    EXPECT_EQ(real.rfind(R"({"dry_run":false,"moved":[{"kind":"image")", 0), 0u) << real;
    EXPECT_NE(real.find(R"("moved_count":3,"freed_bytes":19,"skipped_recent":1,"live_bytes_before":25,"live_bytes_after":6,"retention_days":30})"),
              std::string::npos)
        << real;

    fs::path trash = app.data() / "attachment_trash" / f.A;
    EXPECT_FALSE(fs::exists(app.uploads() / f.dir / "notes/pic.png"));
    EXPECT_EQ(read_file(trash / "pic_1.png"), "PNGDATA");
    EXPECT_EQ(read_file(trash / "pic.png"), "EARLIER");
    EXPECT_EQ(read_file(trash / "doc.pdf"), "PDFDATA!!");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM uploaded_images WHERE id = " + id_text(f.image)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_attachments WHERE id = " + id_text(f.attachment)), 0);
    // meta holds the columns of the deleted live row, including the hash and the note id 77, which
    // have no column of their own in this check. The restore further down rebuilds the row from
    // it.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', kind, trash_path, original_name, mime_type, size, meta, "
                       "TIMESTAMPDIFF(DAY, deleted_at, purge_after)) FROM attachment_trash WHERE rel_path = '" +
                       f.dir + "/files/doc.pdf'"),
              "file|" + f.A +
                  R"(/doc.pdf|文档.pdf|application/pdf|9|{"original_name": "文档.pdf", "ext": "pdf", "mime_type": "application/pdf", "sha256": "abc", "note_id": 77}|30)");
    // CONCAT_WS skips NULL values, so the leading bar proves that the type is an empty text and
    // not NULL. meta is NULL because the audio file never had a live row.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', mime_type, meta IS NULL) FROM attachment_trash WHERE kind = 'audio' AND "
                       "user_id = " + f.A),
              "|1");

    auto list = app.send("GET", "/api/attachments/trash", f.u);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body.rfind(R"({"retention_days":30,"items":[{"id":)", 0), 0u) << list.body;
    EXPECT_NE(list.body.find(R"(,"total_bytes":19})"), std::string::npos) << list.body;
    // Items trashed a moment ago show the full 30 days here, where the diagram trash already shows
    // 29.
    EXPECT_NE(list.body.find(R"("days_left":30})"), std::string::npos) << list.body;
    std::size_t item_bytes = 0;
    for (const char* kind : {"image", "file", "audio"}) {
        // Builds the expected JSON of an item in SQL from its row, so ids and times need not be
        // known beforehand.
        auto item = sql_text(
            "SELECT CONCAT('{\"id\":', id, ',\"kind\":\"', kind, '\",\"name\":\"', IFNULL(original_name, ''), "
            "'\",\"rel_path\":\"', rel_path, '\",\"size\":', IFNULL(size, 0), ',\"mime_type\":\"', "
            "IFNULL(mime_type, ''), '\",\"deleted_at\":\"', DATE_FORMAT(deleted_at, '%Y-%m-%dT%H:%i:%s'), "
            "'\",\"purge_after\":\"', DATE_FORMAT(purge_after, '%Y-%m-%dT%H:%i:%s'), '\",\"days_left\":30}') "
            "FROM attachment_trash WHERE kind = '" + std::string(kind) + "' AND user_id = " + f.A);
        EXPECT_NE(list.body.find(item), std::string::npos) << item << "\n" << list.body;
        // One more for a comma. Three items have only two commas between them, hence the 1 taken
        // off below. Together with the searches above, the total length proves that the list holds
        // these items and nothing else, without fixing their order.
        item_bytes += item.size() + 1;
    }
    EXPECT_EQ(list.body.size(), std::string(R"({"retention_days":30,"items":[],"total_bytes":19})").size() + item_bytes - 1);

    // Restore the image (stored form) and the attachment (prefixed form).
    auto img_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'image' AND user_id = " + f.A);
    auto res = app.send("POST", "/api/attachments/trash/" + id_text(img_item) + "/restore", f.u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"restored":")" + f.dir + R"(/notes/pic.png","kind":"image"})");
    // The file returns under its original name, not under the pic_1.png it had in the trash.
    EXPECT_EQ(read_file(app.uploads() / f.dir / "notes/pic.png"), "PNGDATA");
    EXPECT_FALSE(fs::exists(trash / "pic_1.png"));
    // The live row is rebuilt in full, down to the width and height that only the saved meta could
    // supply.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', filename, path, purpose, original_name, mime_type, size, width, height) "
                       "FROM uploaded_images WHERE user_id = " + f.A),
              "pic.png|" + f.dir + "/notes/pic.png|note|原图-pic.png|image/png|7|10|20");

    auto doc_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'file' AND user_id = " + f.A);
    // trash_path may be stored with or without the folder name in front, and both forms have to
    // lead to the same file.
    sql_exec("UPDATE attachment_trash SET trash_path = CONCAT('attachment_trash/', trash_path) WHERE id = " +
             id_text(doc_item));
    res = app.send("POST", "/api/attachments/trash/" + id_text(doc_item) + "/restore", f.u);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(read_file(app.uploads() / f.dir / "files/doc.pdf"), "PDFDATA!!");
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', note_id, original_name, ext, mime_type, size, sha256) FROM "
                       "note_attachments WHERE rel_path = '" + f.dir + "/files/doc.pdf'"),
              "77|文档.pdf|pdf|application/pdf|9|abc");
    // Only the audio item is left, which is why the query below can do without a kind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE user_id = " + f.A), 1);

    // Someone else's item is missing to them.
    auto other = app.user("clean_other");
    auto audio_item = sql_int("SELECT id FROM attachment_trash WHERE user_id = " + f.A);
    // The item does exist, but for a user who does not own it the answer is the same 404 as for a
    // missing one.
    res = app.send("POST", "/api/attachments/trash/" + id_text(audio_item) + "/restore", other);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"detail":"可恢复区里没有这条附件"})");
}

TEST(AttachmentTrash, RestoreOntoATakenPlace) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto f = make_files("restore_taken");
    cleanup(f.u, R"({"dry_run":false,"grace_days":0})");
    fs::path trash = app.data() / "attachment_trash" / f.A;
    // Both ids are read before any restore, because a successful one deletes its row.
    auto img_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'image' AND user_id = " + f.A);
    auto doc_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'file' AND user_id = " + f.A);

    // A different file at the old place: nothing is overwritten or lost.
    app.write(app.uploads() / f.dir / "notes/pic.png", "NEWER");
    auto res = app.send("POST", "/api/attachments/trash/" + id_text(img_item) + "/restore", f.u);
    // The conflict is found by content: these bytes differ from the trashed ones, so both files
    // and the row stay. The document below has equal bytes at its old place and succeeds.
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, R"({"detail":"原位置已有其他文件，未覆盖还原"})");
    EXPECT_EQ(read_file(app.uploads() / f.dir / "notes/pic.png"), "NEWER");
    EXPECT_EQ(read_file(trash / "pic.png"), "PNGDATA");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE id = " + id_text(img_item)), 1);

    // The same bytes already back: the trashed copy and row go, no row is built.
    app.write(app.uploads() / f.dir / "files/doc.pdf", "PDFDATA!!");
    res = app.send("POST", "/api/attachments/trash/" + id_text(doc_item) + "/restore", f.u);
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(fs::exists(trash / "doc.pdf"));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE id = " + id_text(doc_item)), 0);
    // No live row is created for the file that was already there, unlike in a normal restore.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_attachments WHERE rel_path = '" + f.dir + "/files/doc.pdf'"), 0);

    // A lost copy only drops the item; an unsafe rel_path is refused.
    fs::remove(trash / "s.mp3");
    auto audio_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'audio' AND user_id = " + f.A);
    EXPECT_EQ(app.send("POST", "/api/attachments/trash/" + id_text(audio_item) + "/restore", f.u).status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE id = " + id_text(audio_item)), 0);
    // The image item is still in the trash thanks to the 409 above, so it can be reused with a
    // path that leads out of the uploads folder.
    sql_exec("UPDATE attachment_trash SET rel_path = '../x.png' WHERE id = " + id_text(img_item));
    res = app.send("POST", "/api/attachments/trash/" + id_text(img_item) + "/restore", f.u);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"detail":"附件原始路径不合法，无法还原"})");
}

TEST(AttachmentTrash, PurgeAndItemIds) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("purge"), other = app.user("purge_other");
    std::string A = std::to_string(u.id);
    // Inserts a trash row directly, so that trash_path can take forms a cleanup would not write.
    // rel_path gets the prefix r/, which makes it easy to spot in the answer. The new id is read
    // as the highest in the table, so nothing else may insert rows in between.
    auto add = [&](const std::string& trash_path) {
        sql_exec("INSERT INTO attachment_trash (user_id, kind, rel_path, trash_path) VALUES (" + A + ", 'file', 'r/" +
                 trash_path + "', '" + trash_path + "')");
        return sql_int("SELECT MAX(id) FROM attachment_trash");
    };
    auto victim = app.write(app.data() / "victim.txt", "keep");
    // Seen from the trash folder this path leads to victim.txt one level up. The purge drops the
    // row and reports success, but leaves the file outside the folder alone.
    auto unsafe = add("../victim.txt");
    auto res = app.send("DELETE", "/api/attachments/trash/" + id_text(unsafe), u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"purged":"r/../victim.txt"})");
    EXPECT_EQ(read_file(victim), "keep");

    auto prefixed = add("attachment_trash/" + A + "/p.bin");
    auto file = app.write(app.data() / "attachment_trash" / A / "p.bin", "x");
    // The refused purge must come before the real one, while there is still a file whose survival
    // can be checked.
    EXPECT_EQ(app.send("DELETE", "/api/attachments/trash/" + id_text(prefixed), other).status, 404);
    EXPECT_TRUE(fs::exists(file));
    // The id follows an encoded space, which is ignored when the number is read.
    EXPECT_EQ(app.send("DELETE", "/api/attachments/trash/%20" + id_text(prefixed), u).status, 200);
    EXPECT_FALSE(fs::exists(file));
    // A row whose file is missing can still be purged; otherwise it could never leave the list.
    auto gone = add(A + "/never-there.bin");
    EXPECT_EQ(app.send("DELETE", "/api/attachments/trash/" + id_text(gone), u).status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE user_id = " + A), 0);

    res = app.send("DELETE", "/api/attachments/trash/abc", u);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body,
              R"({"detail":[{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
    // Twenty nines do not fit into 64 bits, where the largest value has 19 digits. The id is still
    // a proper integer, so the answer is 404, as for an unknown item, and not the 422 given to
    // abc.
    res = app.send("POST", "/api/attachments/trash/" + std::string(20, '9') + "/restore", u);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(app.send("GET", "/api/attachments/trash", u).body,
              R"({"retention_days":30,"items":[],"total_bytes":0})");
}

// Forces a database error at two points and checks that files and rows end up where they were. The
// first hits a cleanup that has already moved files, the second a restore that cannot write its
// live row.
TEST(AttachmentTrash, DatabaseFailureMidBatchPutsFilesBack) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto f = make_files("clean_fail");
    // The image moves and its row goes, the attachment moves, then deleting
    // its live row fails.
    auto script = [](const std::string& sql) {
        auto& db = test_db();
        auto conn = db.run(db.pool().acquire());
        db.run(conn.execute_script(sql));
    };
    // The trigger lets the image pass and fails at the attachment, so the batch breaks with one
    // item finished and another half done.
    script("CREATE TRIGGER att_fail BEFORE DELETE ON note_attachments FOR EACH ROW "
           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    auto res = app.send("POST", "/api/attachments/cleanup", f.u, R"({"dry_run":false,"grace_days":0})");
    // Dropped before any check, since the table is shared and a trigger left behind would break
    // later cleanups, the one below included.
    script("DROP TRIGGER att_fail");
    EXPECT_EQ(res.status, 500);
    // The image was finished before the error and is put back as well: the batch succeeds or fails
    // as a whole.
    EXPECT_EQ(read_file(app.uploads() / f.dir / "notes/pic.png"), "PNGDATA");
    EXPECT_EQ(read_file(app.uploads() / f.dir / "files/doc.pdf"), "PDFDATA!!");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE user_id = " + f.A), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM uploaded_images WHERE id = " + id_text(f.image)), 1);
    // is_empty throws for a path that does not exist, so this also requires that the folder itself
    // is still there.
    EXPECT_TRUE(fs::is_empty(app.data() / "attachment_trash" / f.A));

    // A restore whose row cannot be rebuilt leaves the copy in the trash.
    cleanup(f.u, R"({"dry_run":false,"grace_days":0})");
    auto img_item = sql_int("SELECT id FROM attachment_trash WHERE kind = 'image' AND user_id = " + f.A);
    // Without the table the live row cannot be written. The name is restored straight after the
    // call, before the checks, because the last ones and other tests need the table.
    sql_exec("RENAME TABLE uploaded_images TO uploaded_images_away");
    res = app.send("POST", "/api/attachments/trash/" + id_text(img_item) + "/restore", f.u);
    sql_exec("RENAME TABLE uploaded_images_away TO uploaded_images");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_FALSE(fs::exists(app.uploads() / f.dir / "notes/pic.png"));
    // The name has no _1, one more sign that the failed batch left no copy in the trash.
    EXPECT_EQ(read_file(app.data() / "attachment_trash" / f.A / "pic.png"), "PNGDATA");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM attachment_trash WHERE id = " + id_text(img_item)), 1);
}

}  // namespace
}  // namespace pagelark::test
