/*
 * Checks the two batch routes of the inbox, process and folder, by their answers, the notes they
 * change and the journal they leave. A batch writes one row to batch_operations and one item per
 * requested id to batch_operation_items, and last_entry and last_items turn these into text that a
 * test can compare whole. One test also holds a link row from outside, to see that a waiting batch
 * does not block another user's link.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/collections_app.hpp"
#include "support/held_link.hpp"

namespace pagelark::test {
namespace {

using User = CollectionsApp::User;
using Note = CollectionsApp::Note;

CollectionsApp& app() { return collections_app(); }

// Repeats one id n times, so ids_json(3, 7) gives [7,7,7]. The limit on note_ids can thus be
// tested with a single note, as it counts entries and not distinct notes.
std::string ids_json(std::size_t n, std::int64_t id) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(id);
    return out + "]";
}

std::string s(std::int64_t v) { return std::to_string(v); }

// The newest journal entry of the user: summary | payload | total/success/failed | status.
std::string last_entry(const User& u) {
    // The op_type comes after the status as the last field. Ordering by id and taking one row
    // gives the latest batch, so call this before the user starts another.
    return app().text("SELECT CONCAT_WS(' | ', summary, payload, CONCAT(total, '/', success_count, '/', failed_count), "
                      "status, op_type) FROM batch_operations WHERE user_id = " +
                      s(u.id) + " ORDER BY id DESC LIMIT 1");
}

// Its items in id order: note_id status title error old new, one per line.
std::string last_items(const User& u) {
    // IFNULL puts '-' in place of a missing error or value, because CONCAT_WS would leave a NULL
    // out and shift the fields after it. An empty title is kept and shows up as two spaces in a
    // row.
    return app().text(
        "SELECT GROUP_CONCAT(CONCAT_WS(' ', i.note_id, i.status, i.title, IFNULL(i.error, '-'), IFNULL(i.old_values, "
        "'-'), IFNULL(i.new_values, '-')) ORDER BY i.id SEPARATOR '\\n') FROM batch_operation_items i WHERE "
        "i.batch_id = (SELECT MAX(id) FROM batch_operations WHERE user_id = " +
        s(u.id) + ")");
}

TEST(CollectionsInbox, RefusalsBeforeAnyWork) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("inbox_refuse");
    auto id = app().note(u, {});
    std::string cat64, cat65;
    // The character takes three bytes in UTF-8, so cat64 has 64 characters in 192 bytes. A limit
    // that counted bytes would refuse it.
    for (int i = 0; i < 64; ++i) cat64 += "类";
    cat65 = cat64 + "类";
    // An empty answer means that only the status is compared. The row with 201 ids and a long
    // category shows that the ids are checked first. The folder of 64 letters has a blank on both
    // sides, 66 characters in all, and its refusal shows that the length is taken before trimming.
    struct Case {
        std::string route, body;
        int status;
        std::string answer;
    } cases[] = {
        {"process", R"({"note_ids":[]})", 422, R"({"detail":"note_ids 需包含 1~200 个笔记 id"})"},
        {"process", R"({"note_ids":)" + ids_json(201, id) + R"(,"category":")" + cat65 + R"("})", 422,
         R"({"detail":"note_ids 需包含 1~200 个笔记 id"})"},
        {"process", R"({"note_ids":[1],"category":")" + cat65 + R"("})", 422,
         R"({"detail":"category 不能超过 64 字符"})"},
        {"folder", R"({"note_ids":[1],"folder":" )" + std::string(64, 'f') + R"( "})", 422,
         R"({"detail":"folder 不能超过 64 字符"})"},
        {"folder", R"({"note_ids":[],"folder":null})", 422, ""},
        {"folder", R"({"folder":"a"})", 422, ""},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/collections/" + c.route, u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(app().send_raw("/api/collections/process", u, R"({"note_ids":[1]})", "text/plain").status, 415);
    // Refused requests must leave no journal row, which also keeps the query for total below down
    // to one row.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM batch_operations WHERE user_id = " + s(u.id)), 0);

    // The limits themselves pass: 200 ids, 64 characters however many bytes.
    auto r = app().send("POST", "/api/collections/process", u,
                        R"({"note_ids":)" + ids_json(200, id) + R"(,"category":")" + cat64 + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    // The total counts requested entries, so the same id sent 200 times gives 200.
    EXPECT_EQ(app().count("SELECT total FROM batch_operations WHERE user_id = " + s(u.id)), 200);
}

TEST(CollectionsInbox, ProcessWithCategoryJournalsEveryRequestedId) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("inbox_process");
    auto stranger = app().user("inbox_stranger");
    // The title is 210 characters long so that the journal's cut to 200 shows.
    auto plain = app().note(u, {.title = std::string(210, 't'), .origin = "", .category = "旧"});
    app().exec("INSERT INTO categories (user_id, name, color, kind, created_at) VALUES (" + s(u.id) +
               ", '旧', '#000', 'folder', NOW()), (" + s(u.id) + ", '另', '#000', 'collection', NOW())");
    // The later category is linked first, yet the journal below lists 旧 before 另, so the order of
    // insertion does not decide the order of the list.
    app().exec("INSERT INTO note_categories (note_id, category_id) SELECT " + s(plain) +
               ", id FROM categories WHERE user_id = " + s(u.id) + " ORDER BY id DESC");
    auto bare = app().note(u, {.title = "无类", .category = std::nullopt});
    auto foreign = app().note(stranger, {});
    auto trashed = app().note(u, {.deleted = true});

    // The ids mix a repeated note, another user's note and a trashed one with a plain note, so one
    // batch covers each outcome.
    auto body = "{\"note_ids\":[" + s(bare) + "," + s(foreign) + "," + s(plain) + "," + s(bare) + "," + s(trashed) +
                R"(],"category":"学习"})";
    auto r = app().send("POST", "/api/collections/process", u, body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto stamp = app().text("SELECT DATE_FORMAT(updated_at, '%Y-%m-%dT%H:%i:%s') FROM notes WHERE id = " + s(plain));
    // Each changed note appears once, although bare was sent twice, and plain comes first although
    // bare was requested before it. The times are read back from the table because the server sets
    // them.
    EXPECT_EQ(r.body, "{\"updated\":[{\"id\":" + s(plain) + ",\"updated_at\":\"" + stamp + "\"},{\"id\":" + s(bare) +
                          ",\"updated_at\":\"" +
                          app().text("SELECT DATE_FORMAT(updated_at, '%Y-%m-%dT%H:%i:%s') FROM notes WHERE id = " +
                                     s(bare)) +
                          "\"}]}");
    // Of the 5 entries 2 succeed and 2 fail. The fifth is the first mention of bare, which stays
    // pending and is in neither count.
    EXPECT_EQ(last_entry(u), R"(整理 5 篇（标记已整理，移动到「学习」） | {"category":"学习","processed":true} | 5/2/2 | )"
                             "completed | process");
    std::string title200(200, 't');
    // Items keep the order of the request. For the repeated id the last mention gets the result
    // and the first stays pending without a title or values. The foreign and trashed notes share
    // one error text, so the journal does not tell which reason applied.
    EXPECT_EQ(last_items(u),
              s(bare) + " pending  - - -\n" +  //
                  s(foreign) + " failed  笔记不存在或不可操作 - -\n" + s(plain) + " success " + title200 +
                  R"( - {"categories":["旧","另"],"category":"旧","process_status":""} )"
                  R"({"categories":["学习"],"category":"学习","process_status":"done"})" + "\n" + s(bare) +
                  R"( success 无类 - {"categories":[],"category":null,"process_status":""} )"
                  R"({"categories":["学习"],"category":"学习","process_status":"done"})" + "\n" + s(trashed) +
                  " failed  笔记不存在或不可操作 - -");
    // The category did not exist before; the batch created it as a top-level folder with this
    // colour.
    EXPECT_EQ(app().text("SELECT CONCAT(color, ' ', kind, ' ', IFNULL(parent_id, 'root')) FROM categories WHERE "
                         "user_id = " +
                         s(u.id) + " AND name = '学习'"),
              "#34C759 folder root");
    // Both earlier links are gone: filing replaces a note's categories and does not add to them.
    EXPECT_EQ(app().text("SELECT GROUP_CONCAT(c.name) FROM note_categories nc JOIN categories c ON c.id = "
                         "nc.category_id WHERE nc.note_id = " +
                         s(plain)),
              "学习");
    EXPECT_EQ(app().text("SELECT CONCAT(process_status, '/', IFNULL(category, '-')) FROM notes WHERE id = " + s(foreign)),
              "/-");
}

// Filing notes into a category relinks them by their links' keys: while it
// waits for one of them, a new link of another user's note that lies between
// them in the table goes in.
TEST(CollectionsInbox, ProcessLocksOnlyTheLinksItChanges) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    auto a = app().user("inbox_relink");
    auto b = app().user("inbox_relink_other");
    // The order of creation matters: z gets an id between x and y, so the other user's link falls
    // between the two links that the batch changes.
    const auto x = app().note(a, {});
    const auto z = app().note(b, {});
    const auto y = app().note(a, {});
    const auto around = link_around(a.id, x, y, b.id);

    // Holds the link of y, so the batch has to wait in the middle of its work. The other user's
    // link for z is tried during that wait.
    HeldLink held(y, around.held_category);
    TestResponse res;
    held.expect_writer_locks_only_its_links([&] {
        res = app().send("POST", "/api/collections/process", a,
                         "{\"note_ids\":[" + s(x) + "," + s(y) + R"(],"category":"学习"})");
    }, z, around.other_category, "the batch");
    ASSERT_EQ(res.status, 200) << res.body;
    // Ordered by note, one name for each note shows that both were relinked once the held link was
    // free.
    EXPECT_EQ(app().text("SELECT GROUP_CONCAT(c.name ORDER BY nc.note_id) FROM note_categories nc JOIN categories c ON "
                         "c.id = nc.category_id WHERE nc.note_id IN (" + s(x) + ", " + s(y) + ")"),
              "学习,学习");
}

TEST(CollectionsInbox, ProcessWithoutCategoryAndNothingEligible) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("inbox_status");
    auto done = app().note(u, {.process_status = "done"});
    // An empty category means no move, so this request just sends the note back to the inbox.
    auto r = app().send("POST", "/api/collections/process", u, "{\"note_ids\":[" + s(done) + R"(],"processed":false,"category":""})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_entry(u), R"(整理 1 篇（退回收集箱） | {"category":"","processed":false} | 1/1/0 | completed | process)");
    // The old and new values name process_status alone, because the category was not part of the
    // change.
    EXPECT_EQ(last_items(u), s(done) + R"( success 收集 - {"process_status":"done"} {"process_status":""})");
    EXPECT_EQ(app().text("SELECT process_status FROM notes WHERE id = " + s(done)), "");

    // Absent "processed" marks done; nothing eligible creates no category.
    r = app().send("POST", "/api/collections/process", u, R"({"note_ids":[999999999],"category":"新建"})");
    EXPECT_EQ(r.body, R"({"updated":[]})");
    // The summary and the payload record what was asked for, even though no note was changed; the
    // counts 1/0/1 tell the outcome.
    EXPECT_EQ(last_entry(u), R"(整理 1 篇（标记已整理，移动到「新建」） | {"category":"新建","processed":true} | 1/0/1 | )"
                             "completed | process");
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM categories WHERE user_id = " + s(u.id)), 0);
}

TEST(CollectionsInbox, FolderFilesOnlyCollectedNotes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("inbox_folder");
    auto in_folder = app().note(u, {.collect_folder = std::string("旧夹")});
    // An empty folder counts as none: the journal below gives this note's old value as null.
    auto loose = app().note(u, {.collect_folder = std::string("")});
    auto ordinary = app().note(u, {.origin = ""});
    std::string ids = "[" + s(loose) + "," + s(ordinary) + "," + s(in_folder) + "]";
    // 44 characters with the blanks, which is within the limit, and 40 once trimmed.
    std::string folder = "  " + std::string(40, 'x') + "  ";
    auto r = app().send("POST", "/api/collections/folder", u, R"({"note_ids":)" + ids + R"(,"folder":")" + folder + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"id\":" + s(in_folder)), std::string::npos);
    EXPECT_EQ(r.body.find("\"id\":" + s(ordinary)), std::string::npos);
    std::string x40(40, 'x');
    // The summary cuts the folder name to 30 characters, while the payload and the items keep all
    // 40.
    EXPECT_EQ(last_entry(u), "归纳 3 篇到收藏箱文件夹「" + std::string(30, 'x') + "」 | {\"folder\":\"" + x40 +
                                 "\"} | 3/2/1 | completed | folder");
    EXPECT_EQ(last_items(u), s(loose) + R"( success 收集 - {"collect_folder":null} {"collect_folder":")" + x40 +
                                 "\"}\n" + s(ordinary) + " failed  笔记不存在或不可操作 - -\n" + s(in_folder) +
                                 R"( success 收集 - {"collect_folder":"旧夹"} {"collect_folder":")" + x40 + "\"}");

    // Blank folder: out of every folder.
    r = app().send("POST", "/api/collections/folder", u, "{\"note_ids\":[" + s(in_folder) + "],\"folder\":\" \\u3000\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The folder was sent as a space and U+3000, the ideographic space. Both count as blank, so
    // the journal stores null and the summary says 移出.
    EXPECT_EQ(last_entry(u), R"(归纳 1 篇到收藏箱文件夹（移出） | {"folder":null} | 1/1/0 | completed | folder)");
    // The text "NULL" stands for an SQL NULL, so the column was cleared and not set to an empty
    // string.
    EXPECT_EQ(app().text("SELECT collect_folder FROM notes WHERE id = " + s(in_folder)), "NULL");
    // The process route takes ordinary notes too.
    r = app().send("POST", "/api/collections/process", u, "{\"note_ids\":[" + s(ordinary) + "]}");
    // This is the note that the folder route refused above, so the difference lies in the route
    // and not in the note.
    EXPECT_NE(r.body.find("\"id\":" + s(ordinary)), std::string::npos) << r.body;
}

}  // namespace
}  // namespace pagelark::test
