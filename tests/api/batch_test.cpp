/*
 * Tests the batch journal from outside: its list and detail answers, and what an undo does to
 * notes that may have changed since. A typical test runs a batch action or writes the journal rows
 * itself through insert_op and insert_item, alters notes with raw SQL, posts the undo, then reads
 * the verdict on each item through undo_statuses and the notes through col. The tests share one
 * database, and most of them one router, so each works under its own user names. last_op finds an
 * operation only as the user's newest, so it has to be read before that user starts another.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "routers/batch.hpp"
#include "routers/notes_batch.hpp"
#include "process.hpp"
#include "services/batch/batch_live.hpp"
#include "services/batch/batch_state.hpp"
#include "services/notes/note_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// The journal routes beside the batch actions that write the journal.
const http::Router& router() {
    // Built on the first call and kept until the process ends. The static's initialisation runs
    // once even if threads race for it, and since nothing deletes the router, no destructor runs
    // at exit.
    static http::Router* r = [] {
        auto* out = new http::Router;
        out->merge(routers::batch_router(notes_app().state));
        routers::add_notes_batch_routes(*out, notes_app().state);
        return out;
    }();
    return *r;
}

// Goes through the shared router above. The test of concurrent moves does not use it, because it
// sends through an app of its own.
TestResponse send(const std::string& method, const std::string& target, const NotesApp::User& as,
                  std::optional<std::string> json = std::nullopt) {
    return send_to(router(), method, target, as, std::move(json));
}

// Owner and title always come from the arguments, so a user_id or title set in base is
// overwritten. The other fields of base go to the insert as given.
std::int64_t note_of(std::int64_t owner, std::string title = "n", NewNote base = {}) {
    base.user_id = owner;
    base.title = std::move(title);
    return test_db().insert_note(base);
}

// Gives 0 for a user without operations. The highest id is the latest operation only while nothing
// else writes for the same user.
std::int64_t last_op(std::int64_t user) {
    return sql_int("SELECT COALESCE(MAX(id), 0) FROM batch_operations WHERE user_id = " + id_text(user));
}

// The column text goes into the SELECT unquoted, so it may be any SQL expression over the notes
// row, such as a CAST or a subquery that refers to notes.id. A NULL is compared as the text
// "<null>".
std::string col(std::int64_t note, const std::string& column) {
    return sql_text("SELECT " + column + " FROM notes WHERE id = " + id_text(note));
}

// Throws on a body that is not JSON, which fails the test at that point.
boost::json::value parsed(const TestResponse& r) { return boost::json::parse(r.body); }

// One "status:reason" per item, joined by "|" in the order the items were inserted. A NULL reason
// shows as "-" and an empty one as nothing, so an item no undo has touched reads ":-".
std::string undo_statuses(std::int64_t op) {
    return sql_text("SELECT GROUP_CONCAT(CONCAT(undo_status, ':', COALESCE(undo_reason, '-')) ORDER BY id SEPARATOR "
                    "'|') FROM batch_operation_items WHERE batch_id = " +
                    id_text(op));
}

// Writes a journal header directly, for states the routes would not readily produce. The counts
// are stored as given and need not agree with the items added later. The payload is put between
// single quotes unescaped, so it must not contain one.
std::int64_t insert_op(std::int64_t user, const std::string& op_type, const std::string& status, int total,
                       int success, int failed, const std::string& payload = "{}") {
    sql_exec("INSERT INTO batch_operations (user_id, op_type, summary, payload, total, success_count, failed_count, "
             "status, created_at) VALUES (" +
             id_text(user) + ", '" + op_type + "', 's', '" + payload + "', " + std::to_string(total) + ", " +
             std::to_string(success) + ", " + std::to_string(failed) + ", '" + status + "', '2024-05-01 08:30:00')");
    return last_op(user);
}

// old_values and new_values are SQL fragments: the caller passes either NULL or a literal with its
// own quotes. status and title are quoted here. undo_status starts empty, which marks the item as
// not yet undone.
void insert_item(std::int64_t op, std::int64_t note, const std::string& status, const std::string& old_values,
                 const std::string& new_values, const std::string& title = "t") {
    sql_exec("INSERT INTO batch_operation_items (batch_id, note_id, title, status, old_values, new_values, "
             "undo_status) VALUES (" +
             id_text(op) + ", " + id_text(note) + ", '" + title + "', '" + status + "', " + old_values + ", " +
             new_values + ", '')");
}

// ---------------------------------------------------------------- list and detail

TEST(BatchOperations, ListAndDetailJson) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_list");
    auto other = app.user("bo_other");
    EXPECT_EQ(send("GET", "/api/batch-operations", u).body, R"({"items":[]})");

    // The header says 5 in total, 3 succeeded and 1 failed, so the answers must show 5 - 3 - 1 = 1
    // pending. Neither of the two items below is pending, so the number comes from the header.
    auto op = insert_op(u.id, "split", "completed", 5, 3, 1);
    // The stored object has b before a, and the detail must return a first. The new values are
    // valid JSON but an array, and those of the next item are no JSON at all; both must come back
    // as an empty object.
    insert_item(op, 11, "success", "'{\"b\":1,\"a\":\"中\"}'", "'[1,2]'", "标题");
    insert_item(op, 12, "failed", "NULL", "'not json'");
    // This one item gives the operation its skipped_count of 1. Its empty reason must be answered
    // as "", unlike the null of the other item, whose undo_reason was never set.
    sql_exec("UPDATE batch_operation_items SET undo_status = 'skipped', undo_reason = '' WHERE batch_id = " +
             id_text(op) + " AND note_id = 11");
    // The counts exceed the total here: 3 - 3 - 1 would be -1, and the answer must show 0 pending.
    auto over = insert_op(u.id, "archive", "undone", 3, 3, 1);
    sql_exec("UPDATE batch_operations SET result_note_id = 9, undone_at = '2025-03-01 08:05:09', created_at = NULL "
             "WHERE id = " + id_text(over));

    // A run cut off: "running", with the counts its header holds.
    auto cut = insert_op(u.id, "tag", "running", 2, 1, 0);
    insert_item(cut, 13, "success", "'{\"tags\":\"\"}'", "'{\"tags\":\"a\"}'");
    insert_item(cut, 14, "pending", "NULL", "NULL");
    // The expected text is built by hand with its keys in alphabetical order, since the whole body
    // is compared as a string. Pending is 2 - 1 - 0 = 1.
    std::string cut_json = R"({"created_at":"2024-05-01 08:30:00","failed_count":0,"id":)" + id_text(cut) +
                           R"(,"op_label":"批量打标","op_type":"tag","pending_count":1,"result_note_id":null,)"
                           R"("skipped_count":0,"status":"running","success_count":1,"summary":"s","total":2,)"
                           R"("undone_at":null,"undone_count":0})";
    auto cut_detail = parsed(send("GET", "/api/batch-operations/" + id_text(cut), u)).as_object();
    EXPECT_EQ(cut_detail.at("status"), "running");
    EXPECT_EQ(cut_detail.at("pending_count"), 1);
    EXPECT_EQ(cut_detail.at("items").as_array().size(), 2u);
    auto first = send("GET", "/api/batch-operations?limit=1", u);
    EXPECT_EQ(first.body, R"({"items":[)" + cut_json + "]}");
    // Removed so that the list below holds just the two other operations.
    sql_exec("DELETE FROM batch_operations WHERE id = " + id_text(cut));

    // The archive operation is expected first although its created_at is null, so the list follows
    // the newest id and not the time.
    auto list = send("GET", "/api/batch-operations", u);
    ASSERT_EQ(list.status, 200) << list.body;
    std::string archive_json = R"({"created_at":null,"failed_count":1,"id":)" + id_text(over) +
                               R"(,"op_label":"归档","op_type":"archive","pending_count":0,"result_note_id":9,)"
                               R"("skipped_count":0,"status":"undone","success_count":3,"summary":"s","total":3,)"
                               R"("undone_at":"2025-03-01 08:05:09","undone_count":0})";
    // The detail is the list entry with an "items" key added. Sorted, that key falls between "id"
    // and "op_label", so the entry is cut there and both halves serve the two comparisons.
    std::string split_head = R"({"created_at":"2024-05-01 08:30:00","failed_count":1,"id":)" + id_text(op);
    std::string split_tail = R"("op_label":"split","op_type":"split","pending_count":1,"result_note_id":null,)"
                             R"("skipped_count":1,"status":"completed","success_count":3,"summary":"s","total":5,)"
                             R"("undone_at":null,"undone_count":0})";
    EXPECT_EQ(list.body, R"({"items":[)" + archive_json + "," + split_head + "," + split_tail + "]}");

    auto detail = send("GET", "/api/batch-operations/" + id_text(op), u);
    ASSERT_EQ(detail.status, 200) << detail.body;
    // Item ids are assigned by the database, so they are read back in insertion order to build the
    // expected text.
    auto item_ids = test_db().run(test_db().pool().fetch_all<std::int64_t>(
        "SELECT id FROM batch_operation_items WHERE batch_id = ? ORDER BY id", op));
    EXPECT_EQ(detail.body,
              split_head + R"(,"items":[{"error":null,"id":)" + id_text(item_ids[0]) +
                  R"(,"new_values":{},"note_id":11,"old_values":{"a":"中","b":1},"status":"success","title":"标题",)"
                  R"("undo_reason":"","undo_status":"skipped","undone_at":null},{"error":null,"id":)" +
                  id_text(item_ids[1]) +
                  R"(,"new_values":{},"note_id":12,"old_values":{},"status":"failed","title":"t","undo_reason":null,)"
                  R"("undo_status":"","undone_at":null}],)" + split_tail);

    // Sent as the other user, so the first row shows that someone else's operation is answered as
    // one that does not exist. Bodies are matched by their beginning because the text of a parse
    // error goes on after it.
    struct Case {
        std::string target;
        int status;
        std::string body_start;
    } refusals[] = {
        {"/api/batch-operations/" + id_text(op), 404, R"({"detail":"批量操作不存在"})"},
        {"/api/batch-operations/abc", 400, "Invalid URL"},
        {"/api/batch-operations?limit=abc", 400, "Failed to deserialize query string"},
        {"/api/batch-operations?limit=1&limit=2", 400, "Failed to deserialize query string"},
    };
    for (const auto& c : refusals) {
        auto r = send("GET", c.target, other);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.target << " " << r.body;
    }
    // A limit below 1 counts as 1, so one of the two operations is returned. The unknown page
    // parameter is ignored: a real second page of one entry would look no different in size, but
    // the refusals above show which parameter is checked.
    for (const char* limit : {"0", "-5"})
        EXPECT_EQ(parsed(send("GET", std::string("/api/batch-operations?page=2&limit=") + limit, u))
                      .at("items").as_array().size(), 1u);
    EXPECT_EQ(parsed(send("GET", "/api/batch-operations?limit=1000", u)).at("items").as_array().size(), 2u);
}

// ---------------------------------------------------------------- undo

TEST(BatchUndo, PinTagAndArchiveCompareWithWhatTheyWrote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_pin");
    auto a = note_of(u.id, "a"), b = note_of(u.id, "b");
    ASSERT_EQ(send("POST", "/api/notes/batch/pin", u, ids_json({a, b})).status, 200);
    auto pin_op = last_op(u.id);
    sql_exec("UPDATE notes SET is_pinned = 0 WHERE id = " + id_text(b));  // toggled back by hand

    // The pin wrote 1 to both notes. Note a still holds it and goes back to 0; b was already
    // unpinned, so it is a noop and is left out of updated_notes. A noop does not stop the
    // operation from ending as "undone".
    auto r = send("POST", "/api/batch-operations/" + id_text(pin_op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = parsed(r);
    EXPECT_EQ(body.at("status"), "undone");
    EXPECT_EQ(body.at("undone"), 1);
    EXPECT_EQ(body.at("noop"), 1);
    EXPECT_EQ(body.at("updated_notes").as_array().size(), 1u);
    EXPECT_EQ(body.at("updated_notes").as_array()[0].at("id"), a);
    EXPECT_TRUE(r.body.starts_with(R"({"noop":1,"operation_id":)")) << r.body;
    // Every object of the answer, the notes' included, has its keys sorted.
    EXPECT_EQ(r.body, json::write_sorted(boost::json::parse(r.body))) << r.body;
    EXPECT_EQ(col(a, "CAST(is_pinned AS CHAR)"), "0");
    EXPECT_EQ(undo_statuses(pin_op), "undone:-|noop:状态已与撤回目标一致，无需撤回");
    EXPECT_NE(sql_text("SELECT undone_at FROM batch_operations WHERE id = " + id_text(pin_op)), "<null>");
    // With every item settled as undone or noop, a second undo is a conflict and not a repeat of
    // the first answer.
    auto again = send("POST", "/api/batch-operations/" + id_text(pin_op) + "/undo", u);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"detail":"该批量操作已完全撤回"})");

    auto c = note_of(u.id, "c", {.tags = "x"}), d = note_of(u.id, "d", {.tags = "x"});
    ASSERT_EQ(send("POST", "/api/notes/batch/tag", u,
                   R"({"note_ids":[)" + id_text(c) + "," + id_text(d) + R"(],"add":["y"]})")
                  .status,
              200);
    auto tag_op = last_op(u.id);
    // The tag action left "x" and "y" on both notes. The text of d no longer equals what was
    // written, so its undo must leave the edit alone; c still matches and goes back to "x".
    sql_exec("UPDATE notes SET tags = 'edited' WHERE id = " + id_text(d));
    r = send("POST", "/api/batch-operations/" + id_text(tag_op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r).at("status"), "partially_undone");
    EXPECT_NE(r.body.find(R"("skipped":1,"skipped_items":[{"note_id":)" + id_text(d) +
                          R"(,"reason":"标签已被后续编辑，跳过","title":"d"}])"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(col(c, "tags"), "x");
    EXPECT_EQ(col(d, "tags"), "edited");
    // A skipped item is settled too. The operation is only partially undone, yet neither c nor d
    // is tried again.
    again = send("POST", "/api/batch-operations/" + id_text(tag_op) + "/undo", u);
    EXPECT_EQ(again.body, R"({"detail":"没有可撤回的条目"})");

    auto e = note_of(u.id, "e"), f = note_of(u.id, "f"), g = note_of(u.id, "g");
    ASSERT_EQ(send("POST", "/api/notes/batch/archive", u,
                   R"({"note_ids":)" + ids_json({e, f, g}) + R"(,"archived":true})")
                  .status,
              200);
    auto archive_op = last_op(u.id);
    // Three outcomes of one undo: e still is as the action left it and is unarchived, f has
    // already been unarchived by hand and is a noop, and g lies in the trash and is skipped until
    // someone restores it.
    sql_exec("UPDATE notes SET archived_at = NULL WHERE id = " + id_text(f));
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(g));
    r = send("POST", "/api/batch-operations/" + id_text(archive_op) + "/undo", u);
    EXPECT_EQ(undo_statuses(archive_op),
              "undone:-|noop:状态已与撤回目标一致，无需撤回|skipped:笔记在回收站中，请先恢复笔记再撤回");
    EXPECT_EQ(col(e, "archived_at"), "<null>");
}

TEST(BatchUndo, DeleteMoveAndReplace) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_del");
    auto a = note_of(u.id, "a"), b = note_of(u.id, "b"), c = note_of(u.id, "c"), d = note_of(u.id, "d");
    ASSERT_EQ(send("POST", "/api/notes/batch/delete", u, ids_json({a, b, c, d})).status, 200);
    auto del_op = last_op(u.id);
    // Each note but a is moved to another state before the undo. b is already restored, which
    // makes it a noop. c is still deleted but at another time than the action wrote, so it counts
    // as deleted again by something later. d has no row left to restore.
    sql_exec("UPDATE notes SET deleted_at = NULL WHERE id = " + id_text(b));
    sql_exec("UPDATE notes SET deleted_at = '2020-01-01 00:00:00' WHERE id = " + id_text(c));
    sql_exec("DELETE FROM notes WHERE id = " + id_text(d));
    auto r = send("POST", "/api/batch-operations/" + id_text(del_op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(undo_statuses(del_op),
              "undone:-|noop:状态已与撤回目标一致，无需撤回|skipped:已被后续操作再次删除，跳过|"
              "skipped:笔记已彻底删除，无法恢复");
    EXPECT_EQ(col(a, "deleted_at"), "<null>");
    EXPECT_EQ(parsed(r).at("status"), "partially_undone");

    // Move: the same set of categories in another order still counts; a null
    // old category leaves the column at the target.
    auto m1 = note_of(u.id, "m1", {.category = std::nullopt});
    auto m2 = note_of(u.id, "m2");
    ASSERT_EQ(send("POST", "/api/notes/batch/move?category=%E7%9B%AE%E6%A0%87", u, ids_json({m1, m2})).status, 200);
    auto move_op = last_op(u.id);
    // The item is rewritten by hand because the move itself would not record two target categories
    // or a null old category. The note is in 目标 from the move, and the link to 丙 added below
    // completes the set that new_values names.
    sql_exec("UPDATE batch_operation_items SET old_values = '{\"categories\":[\"甲\",\"乙\"],\"category\":null}', "
             "new_values = '{\"categories\":[\"目标\",\"丙\"],\"category\":\"目标\"}' WHERE batch_id = " +
             id_text(move_op) + " AND note_id = " + id_text(m1));
    // Creates the category if the user lacks it. INSERT IGNORE lets a link that already exists
    // pass without an error.
    auto link = [&](std::int64_t note, const std::string& name) {
        auto cat = test_db().run(services::ensure_category_by_name(app.process(), UserId{u.id}, name));
        sql_exec("INSERT IGNORE INTO note_categories (note_id, category_id) VALUES (" + id_text(note) + ", " +
                 id_text(cat) + ")");
    };
    link(m1, "丙");
    r = send("POST", "/api/batch-operations/" + id_text(move_op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(undo_statuses(move_op), "undone:-|undone:-");
    EXPECT_EQ(col(m1, "category"), "目标");
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(c.name ORDER BY c.name) FROM note_categories nc JOIN categories c ON "
                       "c.id = nc.category_id WHERE nc.note_id = " + id_text(m1)),
              "乙,甲");
    // m2 keeps the item the move wrote, so its column returns to the category it had as a new
    // note, while that of m1 above stays at the target.
    EXPECT_EQ(col(m2, "category"), "默认分类");

    // The word stands in both title and content, and the undo must give back neither: the title
    // still reads "bye world" at the end. The answer is "partially_undone" even though its only
    // item was skipped.
    auto t = note_of(u.id, "hello world", {.content = "hello"});
    ASSERT_EQ(send("POST", "/api/notes/batch/replace", u,
                   R"({"note_ids":[)" + id_text(t) + R"(],"find":"hello","replace_with":"bye"})")
                  .status,
              200);
    auto replace_op = last_op(u.id);
    r = send("POST", "/api/batch-operations/" + id_text(replace_op) + "/undo", u);
    EXPECT_EQ(parsed(r).at("status"), "partially_undone");
    EXPECT_EQ(undo_statuses(replace_op), "skipped:正文替换请用「历史版本」逐篇恢复");
    EXPECT_EQ(col(t, "title"), "bye world");
}

// A replace keeps each changed note's text before it as a version however
// recently the note was versioned: its undo leaves the text to the history.
// So does the resume of a replace that was cut off.
TEST(BatchUndo, ReplaceKeepsTheTextBeforeItInTheHistory) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_replace_versions");
    // Makes a note with two saves in quick succession. The first keeps "v0 alpha" as a version;
    // the second comes too soon after it to keep "v1 alpha". The text "v2 alpha ..." is therefore
    // in no version when the replace starts.
    auto saved = [&](const std::string& text) {
        auto id = note_of(u.id, "t", {.content = "v0 alpha"});
        for (const std::string& v : {std::string("v1 alpha"), "v2 alpha " + text}) {
            auto r = app.send("PUT", "/api/notes/" + id_text(id), u, R"({"content":")" + v + R"("})");
            EXPECT_EQ(r.status, 200) << r.body;
        }
        return id;
    };
    auto versions = [](std::int64_t note) {
        return sql_text("SELECT GROUP_CONCAT(content ORDER BY id SEPARATOR '|') FROM note_versions WHERE note_id = " +
                        id_text(note));
    };
    auto replaced = saved("mine");
    // An empty replacement deletes the word and leaves the spaces around it, hence the two spaces
    // in "v2  mine".
    auto r = send("POST", "/api/notes/batch/replace", u,
                  R"({"note_ids":[)" + id_text(replaced) + R"(],"find":"alpha","replace_with":""})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(col(replaced, "content"), "v2  mine");
    // Were the replace held to the same interval as a save, the last entry would be lacking, and
    // the text that the undo refers the user to could not be recovered.
    EXPECT_EQ(versions(replaced), "v0 alpha|v2 alpha mine");
    auto op = last_op(u.id);
    r = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(undo_statuses(op), "skipped:正文替换请用「历史版本」逐篇恢复");
    EXPECT_EQ(col(replaced, "content"), "v2  mine");

    auto resumed = saved("theirs");
    // Stands for a replace cut off before its only note. The payload carries the search settings,
    // which is all the resume has to go on, as the request itself is gone.
    op = insert_op(u.id, "replace", "running", 1, 0, 0, R"({"case_sensitive":false,"find":"alpha","in_title":true,"replace_with":""})");
    insert_item(op, resumed, "pending", "NULL", "NULL", "");
    // The resumed run has to keep the earlier text as a version just as the direct one did.
    r = send("POST", "/api/batch-operations/" + id_text(op) + "/resume", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(col(resumed, "content"), "v2  theirs");
    EXPECT_EQ(versions(resumed), "v0 alpha|v2 alpha theirs");
}

TEST(BatchUndo, CollectionAndMigrationEntries) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_coll");
    auto f1 = note_of(u.id, "f1"), f2 = note_of(u.id, "f2");
    // Both notes first get the folder the journal says was written, then f2 is moved on. So f1
    // matches and returns to null, while f2 holds "moved" instead of "box" and is skipped.
    sql_exec("UPDATE notes SET collect_folder = 'box' WHERE id IN (" + id_text(f1) + ", " + id_text(f2) + ")");
    sql_exec("UPDATE notes SET collect_folder = 'moved' WHERE id = " + id_text(f2));
    auto folder = insert_op(u.id, "folder", "completed", 2, 2, 0);
    insert_item(folder, f1, "success", "'{\"collect_folder\":null}'", "'{\"collect_folder\":\"box\"}'");
    insert_item(folder, f2, "success", "'{\"collect_folder\":\"old\"}'", "'{\"collect_folder\":\"box\"}'");

    auto p1 = note_of(u.id, "p1", {.process_status = "done"}), p2 = note_of(u.id, "p2", {.process_status = ""});
    // Starts as partially undone, which does not bar an undo: what counts is that its items still
    // have an empty undo_status.
    auto process = insert_op(u.id, "process", "partially_undone", 2, 2, 0);
    insert_item(process, p1, "success", "'{\"process_status\":\"\"}'", "'{\"process_status\":\"done\"}'");
    // p2 already has its old, empty status. Unlike pin and archive this gives no noop: the status
    // is not the "done" that was written, so the item is skipped as changed later.
    insert_item(process, p2, "success", "'{\"process_status\":\"\"}'", "'{\"process_status\":\"done\"}'");

    // With categories in new_values they are compared (as a set) and restored.
    auto p3 = note_of(u.id, "p3", {.process_status = "done"}), p4 = note_of(u.id, "p4", {.process_status = "done"});
    auto target = test_db().run(services::ensure_category_by_name(app.process(), UserId{u.id}, "收件"));
    sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(p4) + ", " + id_text(target) + ")");
    // p3 has the right status but no link to 收件, so the comparison of categories is what makes it
    // a skip.
    insert_item(process, p3, "success", "'{\"process_status\":\"\"}'",
                "'{\"categories\":[\"收件\"],\"process_status\":\"done\"}'");
    // p4 matches in both status and links, so all three values return: links, category column and
    // status.
    insert_item(process, p4, "success", "'{\"categories\":[\"旧\"],\"category\":\"旧\",\"process_status\":\"\"}'",
                "'{\"categories\":[\"收件\"],\"category\":\"收件\",\"process_status\":\"done\"}'");

    // An operation that cannot be undone is still answered with 200. The refusal is recorded on
    // the item as a skip that names the type.
    auto migrate = insert_op(u.id, "field_migrate", "completed", 1, 1, 0);
    insert_item(migrate, f1, "success", "'{\"has\":true}'", "'{}'");
    // A kind this server does not write is taken back as a migration is not.
    auto foreign = insert_op(u.id, "split", "completed", 1, 1, 0);
    insert_item(foreign, f2, "success", "'{}'", "'{}'");
    // One pending item in a running operation. The undo must answer 409 and leave the item
    // untouched, which undo_statuses shows as ":-".
    auto running = insert_op(u.id, "folder", "running", 1, 0, 0);
    insert_item(running, f1, "pending", "NULL", "NULL");

    struct Case {
        std::int64_t op;
        int status;
        std::string verdicts;
    } cases[] = {
        {folder, 200, "undone:-|skipped:收藏箱文件夹已被后续修改，跳过"},
        {process, 200, "undone:-|skipped:整理状态已被后续修改，跳过|skipped:分类已被后续修改，跳过|undone:-"},
        {migrate, 200, "skipped:不支持撤回的类型：field_migrate"},
        {foreign, 200, "skipped:不支持撤回的类型：split"},
        {running, 409, ":-"},
    };
    // The verdicts are compared for the refused case as well, to show that a 409 has written
    // nothing to the items.
    for (const auto& c : cases) {
        auto r = send("POST", "/api/batch-operations/" + id_text(c.op) + "/undo", u);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(undo_statuses(c.op), c.verdicts);
    }
    EXPECT_EQ(col(f1, "collect_folder"), "<null>");
    EXPECT_EQ(col(p1, "process_status"), "");
    // The part after the bar is the process status, empty again after the undo.
    EXPECT_EQ(col(p4, "CONCAT(category, '|', process_status)"), "旧|");
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(c.name) FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                       "WHERE nc.note_id = " + id_text(p4)),
              "旧");
    {
        // While its run goes on, and once it was cut off: carried on first.
        services::LiveBatches::Entry live(app.process().batch->live_batches, BatchOperationId{running});
        // The entry marks the operation as live until the end of this block. The same request
        // follows after it, so both situations must give the same answer.
        EXPECT_EQ(send("POST", "/api/batch-operations/" + id_text(running) + "/undo", u).body,
                  R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})");
    }
    EXPECT_EQ(send("POST", "/api/batch-operations/" + id_text(running) + "/undo", u).body,
              R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})");
    // Ownership decides before state does: the operation is already settled, yet a stranger gets
    // 404 and not a conflict.
    EXPECT_EQ(send("POST", "/api/batch-operations/" + id_text(folder) + "/undo", app.user("bo_x")).status, 404);
}

// An item's values are read back through their record, as rows of earlier
// servers and hand-written ones have them: a member missing or of another
// type (or a text without an object) reads as the empty text, false, an
// empty list or null; what is of another type is logged.
TEST(BatchUndo, ItemValuesLackingMembersAreReadWithTheirDefaults) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_defaults");
    // Shows status, category column and linked category names in one text, with "-" for no link.
    // For example "|默认分类|甲" is an empty status, the default column and one link to 甲.
    const std::string names =
        "CONCAT(process_status, '|', category, '|', (SELECT COALESCE(GROUP_CONCAT(c.name ORDER BY c.name), '-') FROM "
        "note_categories nc JOIN categories c ON c.id = nc.category_id WHERE nc.note_id = notes.id))";
    // Each row compares the note with new_values as read, defaults included. In the first, the
    // missing tags read as "", which the new note has, so old "a" is restored. With ["x"] they
    // also read as "", but the note has "x", so it is skipped. For pin and archive a mismatch
    // gives a noop and leaves the note alone. Absence by itself logs nothing: "{}" is silent, and
    // "category missing" is named only alongside a member of another type.
    struct Case {
        std::string op_type;
        NewNote note;
        std::string set;  // the note's columns, as an UPDATE's SET list
        std::string linked;  // a category the note is in
        std::string old_values, new_values, verdict, column, after;
        std::string logged;  // "": no line
    } cases[] = {
        {"tag", {}, "", "", R"({"tags":"a"})", "{}", "undone:-", "tags", "a", ""},
        {"tag", {.tags = "b"}, "", "", R"({"tags":1})", R"({"tags":"b"})", "undone:-", "tags", "",
         "old_values are read with defaults (tags of another type)"},
        {"tag", {}, "", "", R"({"tags":"a"})", "not json", "undone:-", "tags", "a",
         "new_values are read with defaults (no JSON object)"},
        {"tag", {.tags = "x"}, "", "", R"({"tags":"a"})", R"({"tags":["x"]})", "skipped:标签已被后续编辑，跳过", "tags",
         "x", "new_values are read with defaults (tags of another type)"},
        {"archive", {}, "", "", R"({"archived":true})", "{}", "undone:-", "IF(archived_at IS NULL, 'no', 'yes')",
         "yes", ""},
        {"archive", {}, "archived_at = NOW()", "", R"({"archived":false})", R"({"archived":1})",
         "noop:状态已与撤回目标一致，无需撤回", "IF(archived_at IS NULL, 'no', 'yes')", "yes",
         "new_values are read with defaults (archived of another type)"},
        {"pin", {.is_pinned = true}, "", "", "{}", R"({"is_pinned":"true"})", "noop:状态已与撤回目标一致，无需撤回",
         "CAST(is_pinned AS CHAR)", "1", "new_values are read with defaults (is_pinned of another type)"},
        {"pin", {}, "", "", R"({"is_pinned":true})", "{}", "undone:-", "CAST(is_pinned AS CHAR)", "1", ""},
        {"delete", {.deleted_at = "2024-05-01 10:00:00"}, "", "", "{}", R"({"deleted":true})",
         "skipped:已被后续操作再次删除，跳过", "COALESCE(deleted_at, '-')", "2024-05-01 10:00:00", ""},
        {"folder", {}, "", "", R"({"collect_folder":"x"})", R"({"collect_folder":5})", "undone:-",
         "COALESCE(collect_folder, '-')", "x", "new_values are read with defaults (collect_folder of another type)"},
        {"folder", {}, "", "", R"({"collect_folder":["x"]})", "{}", "undone:-", "COALESCE(collect_folder, '-')", "-",
         "old_values are read with defaults (collect_folder of another type)"},
        {"folder", {}, "collect_folder = 'y'", "", R"({"collect_folder":null})", "{}",
         "skipped:收藏箱文件夹已被后续修改，跳过", "COALESCE(collect_folder, '-')", "y", ""},
        {"move", {}, "", "", R"({"categories":["甲",1],"category":null})", R"({"categories":"x"})", "undone:-", names,
         "|默认分类|甲", "new_values are read with defaults (category missing, categories of another type)"},
        {"move", {}, "", "丙", "{}", "{}", "skipped:分类已被后续修改，跳过", names, "|默认分类|丙", ""},
        // With a categories key in new_values, whatever it holds, the
        // categories are compared and restored.
        {"process", {}, "", "", R"({"categories":["乙"]})", R"({"categories":7,"process_status":5})",
         "undone:-", names, "|默认分类|乙",
         "new_values are read with defaults (category missing, categories of another type, process_status of "
         "another type)"},
        {"process", {}, "", "丙", R"({"categories":["乙"]})", R"({"categories":null})",
         "skipped:分类已被后续修改，跳过", names, "|默认分类|丙", ""},
        // Without one, only the status goes back.
        {"process", {.process_status = "done"}, "", "丙", "{}", R"({"process_status":"done"})", "undone:-", names,
         "|默认分类|丙", ""},
    };
    // Every case gets a fresh note and operation, so a row can be added or removed without
    // affecting the others, though categories made by name stay with the shared user.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op_type + " " + c.old_values + " " + c.new_values);
        auto note = note_of(u.id, "n", c.note);
        // The set and linked steps must come before the undo, since they make the state it
        // compares with.
        if (!c.set.empty()) sql_exec("UPDATE notes SET " + c.set + " WHERE id = " + id_text(note));
        if (!c.linked.empty()) {
            auto cat = test_db().run(services::ensure_category_by_name(app.process(), UserId{u.id}, c.linked));
            sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(note) + ", " +
                     id_text(cat) + ")");
        }
        auto op = insert_op(u.id, c.op_type, "completed", 1, 1, 0);
        // The quotes are added here because the table holds bare JSON; a single quote in a row
        // would break the statement.
        insert_item(op, note, "success", "'" + c.old_values + "'", "'" + c.new_values + "'");
        // Opened just before the undo, so that it catches that request and not the setup.
        LogCapture log("pagelark_backend::services::batch");
        auto r = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(undo_statuses(op), c.verdict);
        EXPECT_EQ(col(note, c.column), c.after);
        std::vector<std::string> said;
        // Other lines of the same module are let through; only those about defaults are counted.
        for (const auto& line : log.lines())
            if (line.find("are read with defaults") != std::string::npos) said.push_back(line);
        if (c.logged.empty()) {
            EXPECT_EQ(said, std::vector<std::string>{});
        } else {
            // Exactly one line, even when several members are at fault: they are listed together
            // in one pair of brackets. The line ends with the kind of operation and the message,
            // for example "tag old_values are read with defaults (tags of another type)".
            ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
            EXPECT_TRUE(said[0].ends_with(c.op_type + " " + c.logged)) << said[0];
        }
    }
}

TEST(BatchUndo, MergeKeepsAnEditedResult) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_merge");
    auto a = note_of(u.id, "a"), b = note_of(u.id, "b");
    auto merged = send("POST", "/api/notes/batch/merge", u, ids_json({a, b}));
    ASSERT_EQ(merged.status, 201) << merged.body;
    auto op = last_op(u.id);
    // The merged note is held in the header and not among the sources, so the undo deals with it
    // separately from a and b.
    auto result = sql_int("SELECT result_note_id FROM batch_operations WHERE id = " + id_text(op));
    // Besides the title, updated_at is set an hour past created_at, so the result counts as edited
    // since the merge.
    sql_exec("UPDATE notes SET title = '改过', updated_at = created_at + INTERVAL 1 HOUR WHERE id = " + id_text(result));

    // Both sources come back from the trash, giving undone 2. The edited result is reported as the
    // one skipped entry and keeps the operation at "partially_undone".
    auto r = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("skipped":1,"skipped_items":[{"note_id":)" + id_text(result) +
                          R"(,"reason":"合并结果已被编辑，保留未删","title":"改过"}],"status":"partially_undone","undone":2)"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(col(a, "deleted_at"), "<null>");
    EXPECT_EQ(col(result, "deleted_at"), "<null>");
    EXPECT_EQ(send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u).body,
              R"({"detail":"没有可撤回的条目"})");

    // Unedited, the result goes back to the trash.
    auto c = note_of(u.id, "c"), d = note_of(u.id, "d");
    // The same steps without the edit, so that the edit alone accounts for the different outcome.
    ASSERT_EQ(send("POST", "/api/notes/batch/merge", u, ids_json({c, d})).status, 201);
    op = last_op(u.id);
    result = sql_int("SELECT result_note_id FROM batch_operations WHERE id = " + id_text(op));
    r = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u);
    EXPECT_EQ(parsed(r).at("status"), "undone");
    EXPECT_NE(col(result, "deleted_at"), "<null>");
}

TEST(BatchUndo, ConcurrentUndosApplyOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bo_race");
    std::vector<std::int64_t> ids;
    // Twenty items make the undo long enough for the two requests to have a chance to overlap.
    for (int i = 0; i < 20; ++i) ids.push_back(note_of(u.id, "n" + std::to_string(i)));
    ASSERT_EQ(send("POST", "/api/notes/batch/pin", u, ids_json(ids)).status, 200);
    auto op = last_op(u.id);
    // Each thread writes its own response and both are joined before either is read, so no lock is
    // needed.
    TestResponse first, second;
    std::thread t1([&] { first = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u); });
    std::thread t2([&] { second = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u); });
    t1.join();
    t2.join();
    // Either thread may win, so the statuses are sorted before comparing. The 409 is what proves a
    // single application; the count of 20 below shows that the winner completed every item.
    std::vector<int> statuses{first.status, second.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << first.body << " / " << second.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM batch_operation_items WHERE undo_status = 'undone' AND batch_id = " +
                      id_text(op)),
              20);
}

// Undos of moves of different notes, all at once: each puts its note's links
// back without being refused for the others'. Each note goes back to
// categories made before the target and after it, so its restored links lie
// on both sides of the one the undo removes.
TEST(BatchUndo, ConcurrentUndosOfMovesOfDifferentNotesAllApply) {
    PAGELARK_REQUIRE_TEST_DB();
    // Has its own router, which needs the journal and batch routes added before any request is
    // sent.
    auto app = server_pool_app();
    app.router.merge(routers::batch_router(app.state));
    routers::add_notes_batch_routes(app.router, app.state);
    auto u = app.user("bo_moverace");
    auto uid = id_text(u.id);
    // The order of the names matters: ids grow with each insert, so "to" gets an id between the lo
    // and hi categories.
    for (const char* name : {"lo1", "lo2", "lo3", "to", "hi1", "hi2", "hi3"})
        sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + uid + ", '" + name +
                 "', 'folder', NOW())");
    auto category = [&](const char* name) {
        return id_text(sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = '" + name + "'"));
    };
    // Names are taken in the order they were created, so the ids come out ascending and match the
    // GROUP_CONCAT ordered by category_id at the end.
    std::string old_links;
    for (const char* name : {"lo1", "lo2", "lo3", "hi1", "hi2", "hi3"})
        old_links += (old_links.empty() ? "" : ",") + category(name);
    constexpr int kUndos = 50;
    std::vector<std::int64_t> ids, ops;
    for (int i = 0; i < kUndos; ++i) {
        ids.push_back(note_of(u.id, "u" + std::to_string(i)));
        // Links the note to the six categories other than the target, the set that each undo has
        // to put back.
        sql_exec("INSERT INTO note_categories (note_id, category_id) SELECT " + id_text(ids.back()) +
                 ", id FROM categories WHERE user_id = " + uid + " AND name <> 'to'");
        // "lo" is the name of none of the categories, which shows that the column is restored from
        // its recorded text and not worked out from the links.
        sql_exec("UPDATE notes SET category = 'lo' WHERE id = " + id_text(ids.back()));
    }
    // The moves run one after another, each with a single note, so that last_op can tell which
    // operation belongs to which note.
    for (auto id : ids) {
        ASSERT_EQ(app.send("POST", "/api/notes/batch/move?category=to", u, ids_json({id})).status, 200);
        ops.push_back(last_op(u.id));
    }
    // Opened after the moves, so that only the undos are watched. Any line captured from here on
    // fails the test.
    LogCapture log("pagelark_backend::services::notes");
    // Sized before the threads start: each writes only its own element, and the vector never grows
    // under them.
    std::vector<TestResponse> answers(kUndos);
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while threads are running. The rest is
    // taken by reference, which holds because all threads are joined before these variables go
    // away.
    for (int i = 0; i < kUndos; ++i)
        threads.emplace_back(
            [&, i] { answers[i] = app.send("POST", "/api/batch-operations/" + id_text(ops[i]) + "/undo", u); });
    for (auto& t : threads) t.join();
    // Answers are judged only after the joins, on the main thread, and every refusal is reported
    // with its note before the total.
    int refused = 0;
    for (int i = 0; i < kUndos; ++i)
        if (answers[i].status != 200) {
            ++refused;
            ADD_FAILURE() << "undo of note " << ids[i] << ": " << answers[i].status << " " << answers[i].body;
        }
    EXPECT_EQ(refused, 0) << "of " << kUndos;
    // Nor started over: the writes of different notes do not meet.
    for (const auto& line : log.lines()) ADD_FAILURE() << line;
    // A 200 alone would not show lost or leftover links: the full set must be back, with "to" no
    // longer in it, and the column must read as before the move.
    for (auto n : ids) {
        EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(category_id ORDER BY category_id) FROM note_categories WHERE note_id = " +
                           id_text(n)),
                  old_links)
            << n;
        EXPECT_EQ(col(n, "category"), "lo") << n;
    }
}

}  // namespace
}  // namespace pagelark::test
