/*
 * Drives the /api/diagram-trash routes through the test app and compares their answers with the
 * rows in the test database. Items go in through add_item or a direct POST; the tests then change
 * dates and titles with SQL to reach states that only time or other edits would bring, and list,
 * delete or restore the items. The answers have their keys in sorted order, so bodies and prefixes
 * are compared as plain text. Tests make their own users and filter their counts by user_id, so
 * rows left by one do not disturb another.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "services/collab/collab_hub.hpp"
#include "support/attachments_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// Adds one item and cuts its id out of the answer. The search text begins with a quote, so
// "note_id": cannot match it; the 5 skipped is its length, and stoll stops at the comma after the
// digits. The status check is an EXPECT because the ASSERT macros cannot be used in a function
// that returns a value.
std::int64_t add_item(const NotesApp::User& u, const std::string& body) {
    auto res = attachments_app().send("POST", "/api/diagram-trash", u, body);
    EXPECT_EQ(res.status, 200) << res.body;
    auto at = res.body.find("\"id\":");
    return std::stoll(res.body.substr(at + 5));
}

TEST(DiagramTrash, AddRefusalsAndStoredValues) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("dt_add"), other = app.user("dt_add_o");
    // prefix needs to hold only the fixed opening of an answer, since the deserialization and
    // parse errors may go on with details of the position.
    struct Case {
        std::string body;
        int status;
        std::string prefix;
    } refusals[] = {
        {R"({"kind":"Flowchart","fence_block":"x"})", 400, R"({"detail":"kind 仅支持 flowchart / mindmap"})"},
        {R"({"kind":"","fence_block":" \n "})", 400, R"({"detail":"kind 仅支持 flowchart / mindmap"})"},
        {R"({"kind":"mindmap","fence_block":" \n\t"})", 422,
         R"({"detail":"fence_block 不能为空且不能超过 4000000 字符"})"},
        {R"({"kind":"mindmap"})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"kind":"mindmap","fence_block":"x","note_id":"1"})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"{", 400, "Failed to parse the request body as JSON"},
    };
    // The second case also has a blank fence_block, yet it gets the kind message with 400, so kind
    // is checked before the block. Matching is exact in case: "Flowchart" is refused.
    for (const auto& c : refusals) {
        auto res = app.send("POST", "/api/diagram-trash", u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body.rfind(c.prefix, 0), 0u) << res.body;
    }
    // The limit counts characters, not bytes. Four million copies of a three-byte character make
    // 12,000,000 bytes and are accepted, while 4,000,001 plain letters are one character too many
    // and get 422.
    std::string big(4'000'000, 'x');
    std::string cjk;
    for (int i = 0; i < 4'000'000; ++i) cjk += "图";
    EXPECT_EQ(app.send("POST", "/api/diagram-trash", u, R"({"kind":"flowchart","fence_block":")" + cjk + "\"}").status,
              200);
    EXPECT_EQ(app.send("POST", "/api/diagram-trash", u, R"({"kind":"flowchart","fence_block":")" + big + "x\"}").status,
              422);

    auto mine = test_db().insert_note({.user_id = u.id, .title = std::string(300, 'T')});
    auto theirs = test_db().insert_note({.user_id = other.id, .title = "别人"});
    // Every field here needs some change before it is stored: kind has spaces around it, and
    // doc_id and both titles are longer than what is kept.
    auto res = app.send("POST", "/api/diagram-trash", u,
                        R"({"kind":" flowchart ","note_id":)" + id_text(mine) + R"(,"doc_id":")" + std::string(100, 'd') +
                            R"(","title":")" + std::string(300, 't') + R"(","fence_block":"```flow\n图表\n```\n\n"})");
    EXPECT_EQ(res.status, 200);
    std::string stored_title(255, 't');
    EXPECT_NE(res.body.find(R"("kind":"flowchart","note_id":)" + id_text(mine) + R"(,"purge_after":")"),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find(R"("title":")" + stored_title + "\"}"), std::string::npos);
    // doc_id is cut from 100 to 64 characters, and the note's own title from 300 to 255. The size
    // of 16 is again in characters and includes the trailing newlines: 7 for the opening fence
    // line, 1 newline, 2 for the text, 1 newline, 3 for the closing fence, 2 newlines. In bytes it
    // would be 20.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', kind, CHAR_LENGTH(doc_id), CHAR_LENGTH(note_title), size, "
                       "TIMESTAMPDIFF(DAY, deleted_at, purge_after)) FROM diagram_trash WHERE note_id = " +
                       id_text(mine)),
              "flowchart|64|255|16|30");
    // A note of another user is not an error: the item is added, but without the link.
    res = app.send("POST", "/api/diagram-trash", u,
                   R"({"kind":"mindmap","note_id":)" + id_text(theirs) + R"(,"fence_block":"m"})");
    EXPECT_NE(res.body.find(R"("note_id":null)"), std::string::npos) << res.body;
}

TEST(DiagramTrash, ListPurgesExpiredAndShowsLiveNotes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("dt_list"), other = app.user("dt_list_o");
    EXPECT_EQ(app.send("GET", "/api/diagram-trash", u).body, R"({"items":[],"retention_days":30})");
    auto live = test_db().insert_note({.user_id = u.id, .title = "活的"});
    // A note that is itself in the trash can still be linked when an item is added; only the list
    // reports it as not existing.
    auto trashed = test_db().insert_note({.user_id = u.id, .title = "回收", .deleted_at = "2024-01-01 00:00:00"});
    auto a = add_item(u, R"({"kind":"flowchart","note_id":)" + id_text(live) + R"(,"fence_block":"a"})");
    auto b = add_item(u, R"({"kind":"mindmap","note_id":)" + id_text(live) + R"(,"fence_block":"b"})");
    auto c = add_item(u, R"({"kind":"mindmap","note_id":)" + id_text(trashed) + R"(,"fence_block":"c"})");
    auto old = add_item(u, R"({"kind":"mindmap","fence_block":"old"})");
    // Both dates go into the past, so the item has expired by the time of the next list call. That
    // GET is what deletes the row, as the count below shows.
    sql_exec("UPDATE diagram_trash SET deleted_at = '2020-01-01 00:00:00', purge_after = '2020-01-31 00:00:00' "
             "WHERE id = " + id_text(old));
    // One day back puts this item behind the other two, since the list runs from newest to oldest.
    // Items a and b may share the same second, so the checks below do not rely on their order.
    sql_exec("UPDATE diagram_trash SET deleted_at = DATE_SUB(deleted_at, INTERVAL 1 DAY) WHERE id = " + id_text(c));

    auto res = app.send("GET", "/api/diagram-trash", u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM diagram_trash WHERE id = " + id_text(old)), 0);
    auto v = boost::json::parse(res.body);
    auto& items = v.at("items").as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.back().at("id").as_int64(), c);
    EXPECT_EQ(items.back().at("note_exists").as_bool(), false);
    // The title was copied when the item was added, so it is still there although the note counts
    // as gone.
    EXPECT_EQ(items.back().at("note_title").as_string(), "回收");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(items[i].at("note_exists").as_bool());
        EXPECT_EQ(items[i].at("days_left").as_int64(), 29);  // 30 days less the seconds since adding
    }
    EXPECT_EQ(res.body.find(R"({"items":[{"days_left":29,"deleted_at":")"), 0u) << res.body;
    // The list leaves out the stored blocks, which can be millions of characters long.
    EXPECT_EQ(res.body.find("fence_block"), std::string::npos);

    // Deleting one, then another user's, then emptying.
    EXPECT_EQ(app.send("DELETE", "/api/diagram-trash/" + id_text(a), u).body, R"({"ok":true})");
    auto gone = app.send("DELETE", "/api/diagram-trash/" + id_text(a), u);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"detail":"回收站条目不存在"})");
    // Another user gets the same 404 as for an id that does not exist, so the answer does not
    // reveal that the item is there.
    EXPECT_EQ(app.send("DELETE", "/api/diagram-trash/" + id_text(b), other).status, 404);
    EXPECT_EQ(app.send("DELETE", "/api/diagram-trash/x1", u).status, 400);
    // The 2 are b and c: a was deleted above and the expired one was purged by the list. The
    // number also proves that the refused deletes removed nothing.
    EXPECT_EQ(app.send("DELETE", "/api/diagram-trash", u).body, R"({"ok":true,"removed":2})");
    EXPECT_EQ(app.send("DELETE", "/api/diagram-trash", u).body, R"({"ok":true,"removed":0})");
}

TEST(DiagramTrash, AddAndListAnswerWholeTexts) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("dt_whole");
    auto note = test_db().insert_note({.user_id = u.id, .title = "整"});
    // Reads both dates from the row in the format of the API, as "deleted|purge". The expected
    // texts are built from these, so the test does not depend on the clock.
    auto times = [](std::int64_t id) {
        return sql_text("SELECT CONCAT(DATE_FORMAT(deleted_at, '%Y-%m-%dT%H:%i:%s'), '|', "
                        "DATE_FORMAT(purge_after, '%Y-%m-%dT%H:%i:%s')) FROM diagram_trash WHERE id = " +
                        id_text(id));
    };
    // The parts are raw JSON pieces pasted into the expected text, so note_part is a bare number
    // or null, without quotes.
    struct Case {
        std::string body;
        std::string note_part;  // note_id in the add answer
        std::string list_note;  // note_exists, note_id, note_title in the list
        std::string doc, title;
    };
    const std::vector<Case> cases{
        {R"({"kind":"mindmap","note_id":)" + id_text(note) + R"(,"doc_id":"d1","title":"标","fence_block":"ab"})",
         id_text(note), R"("note_exists":true,"note_id":)" + id_text(note) + R"(,"note_title":"整")", "d1", "标"},
        {R"({"kind":"mindmap","fence_block":"ab"})", "null", R"("note_exists":false,"note_id":null,"note_title":"")",
         "", ""},
    };
    for (const auto& c : cases) {
        auto res = app.send("POST", "/api/diagram-trash", u, c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        auto id = sql_int("SELECT MAX(id) FROM diagram_trash WHERE user_id = " + id_text(u.id));
        auto t = times(id);
        auto deleted = t.substr(0, t.find('|')), purge = t.substr(t.find('|') + 1);
        EXPECT_EQ(res.body, R"({"deleted_at":")" + deleted + R"(","id":)" + id_text(id) + R"(,"kind":"mindmap","note_id":)" +
                                c.note_part + R"(,"purge_after":")" + purge + R"(","title":")" + c.title + R"("})");
        auto item = R"({"days_left":29,"deleted_at":")" + deleted + R"(","doc_id":")" + c.doc + R"(","id":)" +
                    id_text(id) + R"(,"kind":"mindmap",)" + c.list_note + R"(,"purge_after":")" + purge +
                    R"(","size":2,"title":")" + c.title + R"("})";
        auto list = app.send("GET", "/api/diagram-trash", u).body;
        // On the first pass the user has one item, so the whole list can be compared. On the
        // second the older item follows, so only the start is checked, up to the comma after the
        // new item. The address comparison works because c is a reference into cases.
        if (&c == &cases.front()) EXPECT_EQ(list, R"({"items":[)" + item + R"(],"retention_days":30})");
        else EXPECT_EQ(list.rfind(R"({"items":[)" + item + ",", 0), 0u) << list;
        // Moves this item a second back so that the next one is strictly newer. Without it both
        // could carry the same second, and the new item might not come first.
        sql_exec("UPDATE diagram_trash SET deleted_at = DATE_SUB(deleted_at, INTERVAL 1 SECOND) WHERE id = " +
                 id_text(id));
    }
}

TEST(DiagramTrash, RestoreAppendsOrCreatesANote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("dt_restore");
    std::mutex m;
    std::vector<std::string> events;
    // Records each broadcast as the room, a space and the message with sorted keys, which makes
    // the text predictable. The hook refers to the local mutex and vector, so it must not outlive
    // this test.
    app.process().collab_hub->set_broadcast_hook([&](std::string_view room, boost::json::object msg) {
        std::lock_guard lock(m);
        events.push_back(std::string(room) + " " + json::write_sorted(msg));
    });
    auto note = test_db().insert_note({.user_id = u.id, .title = "目标", .content = std::string("A\n")});
    auto item = add_item(u, R"({"kind":"flowchart","note_id":)" + id_text(note) + R"(,"fence_block":"  B\n\n  "})");
    auto res = app.send("POST", "/api/diagram-trash/" + id_text(item) + "/restore", u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"mode":"note","note_id":)" + id_text(note) + R"(,"note_title":"目标"})");
    // The old content stays as it is, followed by two newlines, the block and one closing newline.
    // The block loses its trailing whitespace but keeps its indentation: "A\n" + "\n\n" + "  B" +
    // "\n".
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note)), "A\n\n\n  B\n");
    // The content from before the restore is saved as a version, so the append can be undone.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', reason, content) FROM note_versions WHERE note_id = " + id_text(note)),
              "edit|A\n");
    auto rev = sql_text("SELECT DATE_FORMAT(updated_at, '%Y-%m-%dT%H:%i:%s') FROM notes WHERE id = " + id_text(note));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "note:" + id_text(note) + R"( {"rev":")" + rev + R"(","source":"server","type":"note_updated"})");
    // The item is used up by the first restore, so a repeated call cannot append the block twice.
    EXPECT_EQ(app.send("POST", "/api/diagram-trash/" + id_text(item) + "/restore", u).status, 404);

    // The note went to the note trash: a new note, titled from the item.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    auto again = add_item(u, R"({"kind":"mindmap","note_id":)" + id_text(note) + R"(,"title":"图","fence_block":"M"})");
    // A blank note_title counts as none, so the new note falls back to the item's own title.
    sql_exec("UPDATE diagram_trash SET note_title = ' ' WHERE id = " + id_text(again));
    res = app.send("POST", "/api/diagram-trash/" + id_text(again) + "/restore", u);
    EXPECT_EQ(res.status, 200);
    auto new_id = sql_int("SELECT MAX(id) FROM notes WHERE user_id = " + id_text(u.id));
    EXPECT_EQ(res.body, R"({"mode":"new_note","note_id":)" + id_text(new_id) + R"(,"note_title":"图"})");
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', title, content, category) FROM notes WHERE id = " + id_text(new_id)),
              "图|M\n|默认分类");
    // The default category has to be set in two places: the text column of the note, checked
    // above, and the link table.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE "
                      "c.name = '默认分类' AND nc.note_id = " + id_text(new_id)),
              1);
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note)), "A\n\n\n  B\n");
    // With neither a note title nor an item title, the name comes from the kind.
    auto plain = add_item(u, R"({"kind":"mindmap","fence_block":"P"})");
    res = app.send("POST", "/api/diagram-trash/" + id_text(plain) + "/restore", u);
    EXPECT_NE(res.body.find(R"("note_title":"恢复的思维导图")"), std::string::npos) << res.body;
    // Still the one event from the append: restoring into a new note broadcasts nothing.
    EXPECT_EQ(events.size(), 1u);
    app.process().collab_hub->set_broadcast_hook({});
}

// Two restores of one item race for it, and exactly one may win. The race is repeated over five
// rounds, because a single one could pass by lucky timing.
TEST(DiagramTrash, ConcurrentRestoresPutTheBlockBackOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    for (int round = 0; round < 5; ++round) {
        auto u = app.user("dt_race");
        auto note = test_db().insert_note({.user_id = u.id, .title = "t", .content = std::string("X")});
        auto item = add_item(u, R"({"kind":"flowchart","note_id":)" + id_text(note) + R"(,"fence_block":"Y"})");
        // Sized before the threads start, so each writes its own element and no lock is needed.
        // The index is captured by value because the loop changes it meanwhile.
        std::vector<int> statuses(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                statuses[i] = app.send("POST", "/api/diagram-trash/" + id_text(item) + "/restore", u).status;
            });
        for (auto& t : threads) t.join();
        // Either thread may win, so the statuses are sorted before they are compared.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
        EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note)), "X\n\nY\n");
        // The loser must not take the other path and create a new note either.
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 1);
    }
}

TEST(DiagramTrash, RoutesShareOneRateLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = attachments_app();
    auto u = app.user("dt_rate");
    // 30 lists and 30 deletes use up a shared allowance of 60, so the 61st call is refused
    // although no POST came before it. Its kind is invalid and would give 400, so the 429 shows
    // that the limit is applied before the body is judged.
    for (int i = 0; i < 30; ++i) app.send("GET", "/api/diagram-trash", u);
    for (int i = 0; i < 30; ++i) app.send("DELETE", "/api/diagram-trash/999999", u);
    auto res = app.send("POST", "/api/diagram-trash", u, R"({"kind":"bad","fence_block":"x"})");
    EXPECT_EQ(res.status, 429);
    // This request carries no user and is turned away with 401.
    EXPECT_EQ(call(app.router, TestRequest("GET", "/api/diagram-trash").build()).status, 401);
}

}  // namespace
}  // namespace pagelark::test
