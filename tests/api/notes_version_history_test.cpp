/*
 * Drives the list, show and restore endpoints of a note's version history through the test app and
 * compares exact response bodies, then reads the database to see what a restore left behind.
 * History rows are planted with direct SQL, so a test decides their text, reason and date without
 * going through a real edit. The tests share one app and one database, which is why they create
 * their own users and notes and address rows by id. Events for co-editing rooms are captured
 * through a hook on that shared app, so the hook has to be removed again when the capturing test
 * ends.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "services/collab/collab_hub.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// content_sql and created_sql are pasted in as SQL expressions, so a caller supplies its own
// quotes ("'x'") or passes NULL. title and reason get their quotes here and must not contain a
// single quote.
std::int64_t add_version(std::int64_t note, const std::string& title, const std::string& content_sql,
                         const std::string& reason, const std::string& created_sql = "NOW()") {
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + id_text(note) +
             ", 0, '" + title + "', " + content_sql + ", '" + reason + "', " + created_sql + ")");
    // The highest id in the whole table is the row just added, provided nothing else inserts a
    // version between the two statements.
    return sql_int("SELECT MAX(id) FROM note_versions");
}

std::string versions_path(std::int64_t note) { return "/api/notes/" + id_text(note) + "/versions"; }

// Events sent to co-editing rooms while it lives.
struct HubEvents {
    // Guards seen, which the hook appends to and a test reads.
    std::mutex m;
    std::vector<std::string> seen;
    HubEvents() {
        // The lambda captures this, so the object must stay at its address while the hook is set.
        // Writing the message with sorted keys gives a fixed field order, which lets a test
        // compare text prefixes.
        notes_app().process().collab_hub->set_broadcast_hook([this](std::string_view key, boost::json::object msg) {
            std::lock_guard lock(m);
            seen.push_back(std::string(key) + " " + json::write_sorted(msg));
        });
    }
    // The hub outlives this object. Without the empty hook, a later broadcast would append to a
    // destroyed vector.
    ~HubEvents() { notes_app().process().collab_hub->set_broadcast_hook({}); }
};

TEST(NoteVersionHistory, ListAndShow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("ver_list");
    auto note = test_db().insert_note({.user_id = u.id, .title = "n"});
    EXPECT_EQ(batch_send("GET", versions_path(note), u).body, R"({"items":[]})");

    // An empty stored reason is reported as "edit" below, and the size of '中文' is 2, so it counts
    // characters and not the 6 UTF-8 bytes.
    auto v1 = add_version(note, "一", "'中文'", "", "'2024-05-01 10:00:00'");
    // NULL content has size 0 and a NULL date stays null. This row is still expected first, which
    // a sort by newest date would not give, because MySQL puts NULL last in descending order.
    auto v2 = add_version(note, "二", "NULL", "restore", "NULL");
    auto other_note = test_db().insert_note({.user_id = u.id, .title = "other"});
    auto foreign_version = add_version(other_note, "x", "'x'", "edit");

    auto list = batch_send("GET", versions_path(note), u);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body, R"({"items":[{"content_size":0,"created_at":null,"id":)" + id_text(v2) +
                             R"(,"reason":"restore","title":"二"},{"content_size":2,"created_at":"2024-05-01T10:00:00","id":)" +
                             id_text(v1) + R"(,"reason":"edit","title":"一"}]})");
    auto one = batch_send("GET", versions_path(note) + "/" + id_text(v1), u);
    EXPECT_EQ(one.body, R"({"content":"中文","content_size":2,"created_at":"2024-05-01T10:00:00","id":)" + id_text(v1) +
                            R"(,"reason":"edit","title":"一"})");

    // A version that belongs to another note gets the same answer as an id that does not exist,
    // for show and restore alike, even though the same user owns both notes.
    const std::string gone = R"({"detail":"历史版本不存在（可能已被留存策略清理）"})";
    for (const std::string& path : {versions_path(note) + "/" + id_text(foreign_version),
                                    versions_path(note) + "/999999999",
                                    versions_path(note) + "/" + id_text(foreign_version) + "/restore"}) {
        auto res = batch_send(path.ends_with("restore") ? "POST" : "GET", path, u);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, gone) << path;
    }

    // A lone path parameter is reported without a position. With two parameters the index counts
    // from 0, so the note id is index 0 and the version id index 1.
    struct BadPath {
        std::string path;
        std::string body;
    } bad[] = {
        {"/api/notes/abc/versions", "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"/api/notes/abc/versions/1", "Invalid URL: Cannot parse value at index 0 with value `abc` to a `i64`"},
        {"/api/notes/1/versions/x1", "Invalid URL: Cannot parse value at index 1 with value `x1` to a `i64`"},
    };
    for (const auto& b : bad) {
        auto res = batch_send("GET", b.path, u);
        EXPECT_EQ(res.status, 400) << b.path;
        EXPECT_EQ(res.body, b.body);
    }
}

TEST(NoteVersionHistory, AccessByRole) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("ver_owner");
    auto viewer = app.user("ver_viewer");
    auto editor = app.user("ver_editor");
    auto stranger = app.user("ver_stranger");
    auto note = test_db().insert_note({.user_id = owner.id, .title = "now", .content = "now"});
    auto locked = test_db().insert_note({.user_id = owner.id, .title = "now", .content = "now", .is_locked = true});
    // Both notes get the same two collaborators, so the lock is the one difference between the
    // matching cases below.
    for (auto n : {note, locked}) {
        sql_exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" + id_text(n) + ", " +
                 id_text(viewer.id) + ", 'view', NOW()), (" + id_text(n) + ", " + id_text(editor.id) + ", 'edit', NOW())");
    }
    auto v = add_version(note, "then", "'then'", "edit");
    auto lv = add_version(locked, "then", "'then'", "edit");

    struct Case {
        const NotesApp::User* who;
        std::int64_t note;
        std::int64_t version;
        // Expected statuses of the three requests. A viewer may read an open note but gets 404 on
        // restore, as if the note did not exist. On the locked note the same viewer gets 423 for
        // reading and still 404 for restoring, so missing edit rights win over the lock. The
        // editor does have those rights and therefore sees 423, while the owner is not held back
        // by the lock.
        int list, show, restore;
    } cases[] = {
        {&viewer, note, v, 200, 200, 404},   {&stranger, note, v, 404, 404, 404}, {&editor, locked, lv, 423, 423, 423},
        {&viewer, locked, lv, 423, 423, 404}, {&editor, note, v, 200, 200, 200},  {&owner, locked, lv, 200, 200, 200},
    };
    for (const auto& c : cases) {
        auto path = versions_path(c.note);
        EXPECT_EQ(batch_send("GET", path, *c.who).status, c.list) << path;
        EXPECT_EQ(batch_send("GET", path + "/" + id_text(c.version), *c.who).status, c.show) << path;
        auto r = batch_send("POST", path + "/" + id_text(c.version) + "/restore", *c.who);
        EXPECT_EQ(r.status, c.restore) << path << " " << r.body;
        if (c.restore == 423)
            EXPECT_EQ(r.body, R"({"detail":{"code":"note_locked","message":"该笔记已上锁，仅作者可见"}})");
        if (c.restore == 404) EXPECT_EQ(r.body, R"({"detail":"笔记未找到"})");
    }
    // The editor restored the owner's note.
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note)), "then");
}

TEST(NoteVersionHistory, RestoreKeepsReplacedStateCountsWordsAndTellsTheRoom) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("ver_restore");
    auto note = test_db().insert_note({.user_id = u.id, .title = "现在", .content = "one two"});
    // An old date makes the change visible: a restore that left updated_at alone would still show
    // this value afterwards.
    sql_exec("UPDATE notes SET updated_at = '2024-05-01 10:00:00' WHERE id = " + id_text(note));
    // Matches the two words of "one two". After the restore the count must be 4: three for the
    // characters 甲乙丙 and one for "four".
    sql_exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (" + id_text(note) + ", " + id_text(u.id) + ", 2)");
    auto v = add_version(note, "以前", "'甲乙丙 four'", "edit");
    auto restore_path = versions_path(note) + "/" + id_text(v) + "/restore";

    // Created after the setup, so the single event expected below can be put down to the restore
    // request.
    HubEvents events;
    auto res = batch_send("POST", restore_path, u);
    ASSERT_EQ(res.status, 200) << res.body;
    // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
    // The rest of the note's JSON is left unchecked.
    EXPECT_EQ(res.body.rfind("{\"id\":" + id_text(note) + ",\"title\":\"以前\",\"content\":\"甲乙丙 four\"", 0), 0u)
        << res.body;
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', content, '|', reason) FROM note_versions WHERE note_id = " +
                       id_text(note) + " ORDER BY id DESC LIMIT 1"),
              "现在|one two|restore");
    EXPECT_NE(sql_text("SELECT updated_at FROM notes WHERE id = " + id_text(note)), "2024-05-01T10:00:00");
    EXPECT_EQ(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(note)), 4);
    {
        // The lock ends with this block, before the next request. The hook takes the same mutex,
        // so holding it across a request that broadcasts could block.
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.seen.size(), 1u);
        EXPECT_EQ(events.seen[0].rfind("note:" + id_text(note) + " {\"rev\":\"", 0), 0u) << events.seen[0];
        EXPECT_NE(events.seen[0].find(R"("source":"server","type":"note_updated"})"), std::string::npos);
    }

    // Restoring the same version again changes nothing.
    sql_exec("UPDATE notes SET updated_at = '2024-05-02 10:00:00' WHERE id = " + id_text(note));
    // The note already has this version's title and content, so the second restore must answer 200
    // without adding a history row or touching updated_at.
    auto versions = sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(note));
    EXPECT_EQ(batch_send("POST", restore_path, u).status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(note)), versions);
    EXPECT_EQ(sql_text("SELECT updated_at FROM notes WHERE id = " + id_text(note)), "2024-05-02T10:00:00");
}

TEST(NoteVersionHistory, EbookGuard) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("ver_ebook");
    auto note = test_db().insert_note(
        {.user_id = u.id, .title = "book", .content = "", .properties = R"({"ebook":{"format":"epub"}})"});
    // The two versions differ in whether they hold text. Text is refused with 409 because this
    // note is marked as an ebook in its properties, while the empty one may be restored and brings
    // its title "book2" along.
    auto with_text = add_version(note, "book", "'text'", "edit");
    auto empty_text = add_version(note, "book2", "''", "edit");
    auto res = batch_send("POST", versions_path(note) + "/" + id_text(with_text) + "/restore", u);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, R"({"detail":"电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"})");
    EXPECT_EQ(sql_text("SELECT title FROM notes WHERE id = " + id_text(note)), "book");
    EXPECT_EQ(batch_send("POST", versions_path(note) + "/" + id_text(empty_text) + "/restore", u).status, 200);
    EXPECT_EQ(sql_text("SELECT title FROM notes WHERE id = " + id_text(note)), "book2");
}

}  // namespace
}  // namespace pagelark::test
