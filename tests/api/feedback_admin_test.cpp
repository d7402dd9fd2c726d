/*
 * Drives the administrator's side of the feedback API through fb_send and checks both the JSON
 * replies and the MySQL rows each request leaves behind. A test plants users and items first,
 * sends requests as the account it passes in, then reads the affected rows back by id, so a reply
 * that looks right but stored something else still fails. Several tests repeat or race the same
 * request, because rewards, notices, copied likes and pushed entries must happen once. Calls to
 * Brindle go to an in-process HTTP server that remembers the last list written to it, so a push
 * sees what an earlier push stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "feedback_fixture.hpp"
#include "proxy/brindle_settings.hpp"
#include "services/accounts/account_deletion.hpp"
#include "services/accounts/users.hpp"
#include "support/fake_http_server.hpp"

namespace pagelark::test {
namespace {

// Joins the requested columns of one feedbacks row with '|', so several values compare as one
// string. CONCAT_WS skips NULL arguments, which would shift the later fields; a caller expecting
// NULL inside a list wraps that column in IFNULL(..., 'N'). The column text is pasted into the SQL
// unchanged, so expressions such as `roadmap_updated_at IS NOT NULL` work too and give 1 or 0.
std::string row_of(std::int64_t id, const std::string& columns) {
    return sql_text("SELECT CONCAT_WS('|', " + columns + ") FROM feedbacks WHERE id = " + id_text(id));
}

// Reads the balance kept on the users row, not a sum over point_logs, so tests can check balance
// and log independently.
std::int64_t points_of(std::int64_t user) { return sql_int("SELECT points FROM users WHERE id = " + id_text(user)); }

// Moving an item from pending to resolved counts as adoption: the author gets 10 points, one log
// row and a notice. The test then reopens and resolves the same item to show that payment is tied
// to the item, not to each move into resolved.
TEST(FeedbackUpdate, AdoptionRewardsOnceAndNotifies) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbu_a");
    auto id = insert_feedback(author.id, "采纳我");
    // The reply text is padded with spaces; the response below must show it trimmed.
    auto r = fb_send("PATCH", fb_path(id), &admin, R"({"status":"resolved","admin_reply":"  谢谢  "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("status":"resolved","admin_reply":"谢谢")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("points_awarded":true)"), std::string::npos);
    EXPECT_EQ(points_of(author.id), 10);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE reason = 'feedback_adopted' AND feedback_id = " + id_text(id)),
              1);
    // Ordering by id pins the sequence as well as the content: the adoption notice with its 10
    // points comes before the reply notice, which has none. IFNULL is needed because CONCAT
    // returns NULL if one argument is NULL, and GROUP_CONCAT would then drop the whole reply
    // notice.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT(`type`, ':', title, ':', IFNULL(points, 'N'), ':', mentioned) "
                       "ORDER BY id SEPARATOR ';') FROM notifications WHERE user_id = " + id_text(author.id)),
              "feedback_adopted:你的建议被采纳了！:10:1;feedback_reply:官方回复了你的反馈:N:1");

    // Re-opened and resolved again: no second reward, still flagged.
    fb_send("PATCH", fb_path(id), &admin, R"({"status":"pending"})");
    // This request carries a new reply text as well, yet the notification count further down stays
    // at 2, so neither the adoption nor the changed reply sends a second notice.
    r = fb_send("PATCH", fb_path(id), &admin, R"({"status":"resolved","admin_reply":"再次"})");
    EXPECT_NE(r.body.find(R"("points_awarded":true)"), std::string::npos);
    EXPECT_EQ(points_of(author.id), 10);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id = " + id_text(author.id)), 2);
    // Already resolved: no adoption at all.
    r = fb_send("PATCH", fb_path(id), &admin, R"({"status":"resolved"})");
    // Resolved to resolved is no transition, so the PATCH reply says false even though the item
    // was paid earlier. In this reply the flag depends on the request's status change and not on
    // payment history alone.
    EXPECT_NE(r.body.find(R"("points_awarded":false)"), std::string::npos);
}

// Six simultaneous requests try to resolve one pending item. Each must answer 200, including those
// that arrive after another has already resolved it, while the payment happens once.
TEST(FeedbackUpdate, ConcurrentAdoptionsPayOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbu_c");
    auto id = insert_feedback(author.id, "并发采纳");
    // Sized before the threads start: each thread writes its own element by index, so no lock is
    // needed as long as the vector is not resized meanwhile.
    std::vector<TestResponse> out(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] { out[i] = fb_send("PATCH", fb_path(id), &admin, R"({"status":"resolved"})"); });
    // Joining comes before any read of `out` or the database; it makes the threads' writes visible
    // here and guarantees that the six requests have finished.
    for (auto& t : threads) t.join();
    for (const auto& r : out) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(points_of(author.id), 10);
    // There is no filter on reason, so a second log row of whatever kind for this item would fail
    // the check.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE feedback_id = " + id_text(id)), 1);
}

// Follows one item through normalised field values, an update that changes nothing, the sub-task
// condition on resolving, and the refusals. It starts with a stage and an old reply so that
// clearing them can be observed.
TEST(FeedbackUpdate, FieldsGateAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbu_f");
    // The last two arguments are extra column names and their SQL values in matching order, each
    // text starting with a comma.
    auto id = insert_feedback(author.id, "字段", ", roadmap_stage, admin_reply", ", 'scheduled', '旧回复'");
    // The string "YES" is taken as true, an explicit null clears the stage, the note is trimmed to
    // "abc", and a blank reply replaces the old one with NULL and leaves replied_at NULL.
    auto r = fb_send("PATCH", fb_path(id), &admin,
                     R"({"pinned":"YES","roadmap_stage":null,"roadmap_note":"  abc  ","admin_reply":"   "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(row_of(id, "pinned, IFNULL(roadmap_stage, 'N'), roadmap_note, roadmap_updated_at IS NOT NULL, "
                         "IFNULL(admin_reply, 'N'), IFNULL(replied_at, 'N')"),
              "1|N|abc|1|N|N");
    // The same values again change nothing.
    auto stamp = row_of(id, "roadmap_updated_at");
    // The time is set far back by hand. Two updates within the same second could otherwise store
    // equal times and hide an unwanted write.
    sql_exec("UPDATE feedbacks SET roadmap_updated_at = '2020-01-01 00:00:00' WHERE id = " + id_text(id));
    // Values are compared after conversion: true, null and "abc" equal what the row holds already,
    // so the roadmap time must not move.
    fb_send("PATCH", fb_path(id), &admin, R"({"pinned":true,"roadmap_stage":null,"roadmap_note":"abc"})");
    EXPECT_EQ(row_of(id, "roadmap_updated_at"), "2020-01-01 00:00:00");

    // One sub-task of three is done, so two are open, and one of those two is verifying. These are
    // the 2/3 and the 1 in the refusal text below.
    sql_exec("INSERT INTO feedback_subtasks (feedback_id, content, status) VALUES (" + id_text(id) + ", 'a', 'done'), (" +
             id_text(id) + ", 'b', 'verifying'), (" + id_text(id) + ", 'c', 'todo')");
    r = fb_send("PATCH", fb_path(id), &admin, R"({"status":"resolved"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body,
              R"({"detail":"尚有 2/3 个验收子项未标记「已交付」（其中 1 个待验证），不能把整帖标为已解决；请先逐项验收或调整子项"})");
    // The 409 must come before the status is written; a refused resolve leaves the item pending.
    EXPECT_EQ(row_of(id, "status"), "pending");

    struct Case {
        std::string path, body, detail;
    };
    // Each reply carries one message even if several fields are wrong: the first case has a bad
    // status and a bad stage, and the status is reported. Status names are case-sensitive. A bad
    // status is reported ahead of a bad id in the path, and the id is complained about once the
    // body is valid.
    for (const auto& c : std::vector<Case>{
             {fb_path(id), R"({"status":"Resolved","roadmap_stage":"x"})", "Value error, 无效的处理状态: Resolved"},
             {fb_path(id), R"({"pinned":2})", "Input should be a valid boolean, unable to interpret input"},
             {fb_path(id), R"({"pinned":0.5})", "Input should be a valid boolean"},
             {fb_path(id), R"({"roadmap_stage":"later"})", "Value error, 无效的路线图阶段: later"},
             {fb_path(id), R"({"admin_reply":5})", "Input should be a valid string"},
             {"/api/feedback/abc", R"({"status":"x"})", "Value error, 无效的处理状态: x"},
             {"/api/feedback/abc", "{}", "Input should be a valid integer, unable to parse string as an integer"},
         }) {
        r = fb_send("PATCH", c.path, &admin, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})") << c.body;
    }
    // Owning an item gives no right to PATCH it: the author is turned away with 403.
    EXPECT_EQ(fb_send("PATCH", fb_path(id), &author, "{}").status, 403);
}

// Merging gives the target the union of both items' likers. The source has likes from u1, u2 and
// u3 and the target already has one from u2, so two are copied and the target ends at 1 + 2 = 3.
TEST(FeedbackMerge, CopiesLikesOnceAndNotifies) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbm_a");
    auto u1 = app.user("fbm_1"), u2 = app.user("fbm_2"), u3 = app.user("fbm_3");
    auto source = insert_feedback(author.id, "源");
    auto target = insert_feedback(author.id, "母帖内容");
    for (auto u : {u1.id, u2.id, u3.id})
        sql_exec("INSERT INTO feedback_likes (feedback_id, user_id, created_at) VALUES (" + id_text(source) + ", " +
                 id_text(u) + ", NOW())");
    // The overlapping like: copying u2 again would either duplicate the row or fail the merge.
    sql_exec("INSERT INTO feedback_likes (feedback_id, user_id, created_at) VALUES (" + id_text(target) + ", " +
             id_text(u2.id) + ", NOW())");
    // The target id is sent as a JSON string here and as a number in the cases below; both forms
    // are accepted.
    auto body = R"({"target_id":")" + id_text(target) + R"("})";
    auto r = fb_send("POST", fb_path(source, "/merge"), &admin, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("merged_into_id":)" + id_text(target)), std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = " + id_text(target)), 3);
    // Likes are copied, not moved, so the source keeps its own three.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = " + id_text(source)), 3);
    auto notice = "SELECT COUNT(*) FROM notifications WHERE user_id = " + id_text(author.id) + " AND `type` = 'system'";
    EXPECT_EQ(sql_int(notice), 1);
    // The notice names the target's id and quotes the target's content, not the source's. The
    // query has no type filter and relies on this being the author's single notification.
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', body) FROM notifications WHERE user_id = " + id_text(author.id)),
              "你的反馈已合并到 #" + id_text(target) + "|母帖内容");
    // Again: no new like, no new notice.
    EXPECT_EQ(fb_send("POST", fb_path(source, "/merge"), &admin, body).status, 200);
    EXPECT_EQ(sql_int(notice), 1);

    struct Case {
        std::int64_t from;
        std::string body;
        int status;
        std::string detail;
    };
    // Each merge attempted in the cases below is refused, so this item stays unmerged and can be
    // reused from one case to the next.
    auto third = insert_feedback(author.id, "第三");
    // Broken rules about the relation answer 400, malformed input 422 and an unknown target 404.
    // Chains are refused too: source already points to target, so merging third into source is
    // rejected with a message naming target as the place to go.
    for (const auto& c : std::vector<Case>{
             {third, R"({"target_id":)" + id_text(third) + "}", 400, "不能把反馈合并到它自己"},
             {third, R"({"target_id":)" + id_text(source) + "}", 400,
              "目标 #" + id_text(source) + " 已并入 #" + id_text(target) + "，请直接合并到最终母帖"},
             {third, R"({"target_id":1.5})", 422, "Input should be a valid integer, got a number with a fractional part"},
             {third, R"({})", 422, "Field required"},
             {third, R"({"target_id":99999999})", 404, "合并目标（母帖）不存在"},
         }) {
        r = fb_send("POST", fb_path(c.from, "/merge"), &admin, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})") << c.body;
    }

    r = fb_send("DELETE", fb_path(source, "/merge"), &admin);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("merged_into_id":null,"merged_at":null)"), std::string::npos);
    // Undoing the merge clears the link but takes no likes back: the target stays at 3 and does
    // not return to its original 1.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = " + id_text(target)), 3);
    EXPECT_EQ(fb_send("DELETE", fb_path(source, "/merge"), &admin).body, R"({"detail":"该反馈不在任何合并关系里"})");
}

// Takes a sub-task through creation, an empty update, a real update and deletion, with delivery
// records attached both to it and to the item itself. The second item exists to show that a
// sub-task cannot be used under a feedback it does not belong to.
TEST(FeedbackSubtasks, AddUpdateDeleteAndRecords) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbs_a");
    auto id = insert_feedback(author.id, "子项");
    auto other = insert_feedback(author.id, "别的");
    auto r = fb_send("POST", fb_path(id, "/subtasks"), &admin, R"({"content":" 验收一 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The highest id is the row just created, provided nothing else inserts sub-tasks at the same
    // moment.
    auto sid = sql_int("SELECT MAX(id) FROM feedback_subtasks");
    // Formatted with a T in the way the API prints times, so that the whole reply can be compared
    // exactly.
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM feedback_subtasks WHERE id = " +
                            id_text(sid));
    EXPECT_EQ(r.body, R"({"id":)" + id_text(sid) + R"(,"content":"验收一","status":"todo","refs":[],"created_at":")" +
                          created + R"("})");

    auto sub = "/api/feedback/subtasks/" + id_text(sid);
    sql_exec("UPDATE feedback_subtasks SET updated_at = '2020-01-01 00:00:00' WHERE id = " + id_text(sid));
    // Blank content and a null status both count as not given, so nothing is left to change and
    // updated_at must keep its planted value.
    fb_send("PATCH", sub, &admin, R"({"content":"   ","status":null})");
    // A bare datetime column comes back from sql_text with a T between date and time. Text built
    // in SQL, as in row_of, keeps MySQL's space instead.
    EXPECT_EQ(sql_text("SELECT updated_at FROM feedback_subtasks WHERE id = " + id_text(sid)), "2020-01-01T00:00:00");
    r = fb_send("PATCH", sub, &admin, R"({"status":"done"})");
    EXPECT_NE(r.body.find(R"("status":"done")"), std::string::npos);
    EXPECT_NE(sql_text("SELECT updated_at FROM feedback_subtasks WHERE id = " + id_text(sid)), "2020-01-01T00:00:00");

    // Records: one on the sub-task, one on the item; a foreign sub-task refused.
    r = fb_send("POST", fb_path(id, "/refs"), &admin, R"({"kind":"commit","value":" abc ","note":"   ","subtask_id":")" +
                                                           id_text(sid) + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The value is trimmed, the blank note becomes null, and the subtask_id sent as a string is
    // returned as a number.
    EXPECT_NE(r.body.find(R"("kind":"commit","value":"abc","note":null,"subtask_id":)" + id_text(sid)), std::string::npos);
    r = fb_send("POST", fb_path(id, "/refs"), &admin, R"({"kind":"version","value":"v2"})");
    // This record was posted without a sub-task and belongs to the item, which matters when the
    // sub-task is deleted below.
    auto item_ref = sql_int("SELECT MAX(id) FROM feedback_refs");
    r = fb_send("POST", fb_path(other, "/refs"), &admin, R"({"kind":"commit","value":"x","subtask_id":)" + id_text(sid) + "}");
    EXPECT_EQ(r.body, R"({"detail":"subtask_id 不属于该反馈"})");

    struct Case {
        std::string method, path, body;
        std::string detail;
    };
    // The length check sees the raw text: "" fails the minimum of 1, while three spaces pass it
    // and fail later as blank after trimming. With broken JSON and a bad path id together, the
    // sub-task PATCH reports the JSON and the sub-task POST reports the id.
    for (const auto& c : std::vector<Case>{
             {"POST", fb_path(id, "/subtasks"), R"({"content":""})", "String should have at least 1 character"},
             {"POST", fb_path(id, "/subtasks"), R"({"content":"   "})", "Value error, 子项内容不能为空"},
             {"POST", fb_path(id, "/subtasks"), R"({"content":")" + std::string(301, 'x') + R"("})",
              "String should have at most 300 characters"},
             {"PATCH", sub, R"({"status":"Done"})", "Value error, 无效的子项状态: Done"},
             {"PATCH", "/api/feedback/subtasks/x", "{", "JSON decode error"},
             {"POST", "/api/feedback/x/subtasks", "{", "Input should be a valid integer, unable to parse string as an integer"},
             {"POST", fb_path(id, "/refs"), R"({"value":"v"})", "Field required"},
             {"POST", fb_path(id, "/refs"), R"({"kind":"Commit","value":"v"})", "Value error, 无效的交付记录类型: Commit"},
             {"POST", fb_path(id, "/refs"), R"({"kind":"commit","value":"  "})", "Value error, 记录内容不能为空"},
             {"POST", fb_path(id, "/refs"), R"({"kind":"commit","value":"v","subtask_id":7.5})",
              "Input should be a valid integer, got a number with a fractional part"},
         }) {
        r = fb_send(c.method, c.path, &admin, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})") << c.body;
    }

    EXPECT_EQ(fb_send("DELETE", sub, &admin).body, R"({"message":"已删除"})");
    // Deleting a sub-task takes its records along, while the record attached directly to the item
    // survives.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_refs WHERE subtask_id = " + id_text(sid)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_refs WHERE id = " + id_text(item_ref)), 1);
    EXPECT_EQ(fb_send("DELETE", sub, &admin).body, R"({"detail":"子项不存在"})");
    auto ref_path = "/api/feedback/refs/" + id_text(item_ref);
    EXPECT_EQ(fb_send("DELETE", ref_path, &admin).body, R"({"message":"已删除"})");
    EXPECT_EQ(fb_send("DELETE", ref_path, &admin).body, R"({"detail":"交付记录不存在"})");
}

// Plays the Brindle list service: GET returns the stored list with read_status, and other methods
// are treated as writes. The server is declared last because its handler uses the other members
// through `this`; they are then built before it and destroyed after it.
struct FakeBrindle {
    // The handler holds this for the whole request, and a test takes it when replacing the list or
    // the status codes.
    std::mutex mu;
    // The complete JSON text sent to a reader, which need not be valid; tests put broken text here
    // on purpose.
    std::string list = R"({"items":[]})";
    int read_status = 200;
    // From 400 upwards a write is answered with the error and the stored list stays as it was.
    int write_status = 200;
    FakeHttpServer server{[this](const FakeRequest& req) {
        std::lock_guard lock(mu);
        if (req.method == "GET") return FakeHttpServer::reply(read_status, list, "application/json");
        if (write_status < 400) {
            // The written list is what the next read sees.
            auto p = req.body.find("\"items\":");
            // Keeps the text from "items" to the end and puts a new opening brace in front:
            // {"folder":"f","items":[]} becomes {"items":[]}. This needs "items" to be the last
            // key of the written object.
            list = "{" + req.body.substr(p, req.body.size() - p);
        }
        return FakeHttpServer::reply(write_status, "{}", "application/json");
    }};
};

// A push reads the folder's list, looks for this item's marker, writes the list back with one
// entry added and sets the feedback to processing. A fresh push therefore costs two requests and a
// duplicate one.
TEST(FeedbackBrindle, PushAddsOnceAndMarksProcessing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    const auto& admin = fb_admin();
    auto author = app.user("fbb_a", std::string("作者"));
    FakeBrindle fake;
    // A reference into the running app's configuration, so the later changes of token and address
    // take effect on the next request.
    auto& cfg = app.process().config;
    cfg.brindle->brindle_up = "http://127.0.0.1:" + std::to_string(fake.server.port());
    cfg.brindle->brindle_token = "tok-1";
    ::setenv("BRINDLE_TASK_FOLDER", "/work/tasks dir", 1);

    auto id = insert_feedback(author.id, "推送我");
    auto r = fb_send("POST", fb_path(id, "/push_brindle"), &admin);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"duplicate":false,"brindle_item_id":")")) << r.body;
    EXPECT_NE(r.body.find(R"("folder":"/work/tasks dir","status":"processing","message":"已加入 Brindle 待执行清单（/work/tasks dir · 条目 )"),
              std::string::npos)
        << r.body;
    auto reqs = fake.server.requests();
    // An ASSERT, since the lines below index both requests: 0 is the read and 1 the write.
    ASSERT_EQ(reqs.size(), 2u);
    // The folder contains a space on purpose: in the query it becomes + and the slashes become
    // %2F, while the JSON body carries the path unescaped.
    EXPECT_EQ(reqs[0].target, "/api/lists?folder=%2Fwork%2Ftasks+dir");
    EXPECT_EQ(std::string(reqs[0].headers.get("x-token").value_or("")), "tok-1");
    EXPECT_NE(reqs[1].body.find(R"({"folder":"/work/tasks dir","items":[{"id":")"), std::string::npos) << reqs[1].body;
    // The prompt starts with a marker holding the feedback id, which a later push searches for. In
    // this raw string \n is the two-character JSON escape, not a line break.
    EXPECT_NE(reqs[1].body.find(R"(","images":[],"proment":"","prompt":"【Pagelark 共创反馈 #)" + id_text(id) +
                                R"(】功能建议 · 来自 作者\n推送我","selfheal":null,"state":"pending","time":"","timeout":null}]})"),
              std::string::npos)
        << reqs[1].body;
    EXPECT_EQ(row_of(id, "status"), "processing");

    // Second push: the marker is found, nothing written.
    r = fb_send("POST", fb_path(id, "/push_brindle"), &admin);
    EXPECT_NE(r.body.find(R"("duplicate":true,"brindle_item_id":null)"), std::string::npos) << r.body;
    // Two requests from the first push plus a single read from the second.
    EXPECT_EQ(fake.server.requests().size(), 3u);

    // Two items pushed at once into one folder both land.
    auto a = insert_feedback(author.id, "甲"), b = insert_feedback(author.id, "乙");
    std::vector<TestResponse> out(2);
    std::thread t1([&] { out[0] = fb_send("POST", fb_path(a, "/push_brindle"), &admin); });
    std::thread t2([&] { out[1] = fb_send("POST", fb_path(b, "/push_brindle"), &admin); });
    t1.join();
    t2.join();
    EXPECT_EQ(out[0].status, 200);
    EXPECT_EQ(out[1].status, 200);
    // Each push rewrites the whole list, so if both had read before either wrote, the later write
    // would have dropped the other entry. The two read-write pairs must not interleave. The
    // closing 】 keeps #12 from matching #123.
    EXPECT_NE(fake.list.find("#" + id_text(a) + "】"), std::string::npos);
    EXPECT_NE(fake.list.find("#" + id_text(b) + "】"), std::string::npos);

    // Without a token no X-Token goes out; "items" null reads as an empty list.
    cfg.brindle->brindle_token.clear();
    auto e = insert_feedback(author.id, "戊");
    {
        // The inner block releases the mutex before the push; if it were still held, the handler
        // would wait for it and the request could not complete.
        std::lock_guard lock(fake.mu);
        fake.list = R"({"items":null})";
    }
    auto before = fake.server.requests().size();
    EXPECT_EQ(fb_send("POST", fb_path(e, "/push_brindle"), &admin).status, 200);
    auto after = fake.server.requests();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_FALSE(after[before].headers.get("x-token"));
    EXPECT_NE(after[before + 1].body.find(R"("items":[{"id":")"), std::string::npos);

    // None of the cases below succeeds, so this item stays pending and can be pushed again each
    // time.
    auto c = insert_feedback(author.id, "丙");
    struct Case {
        std::string list;
        int read, write;
        int status;
        std::string detail;
    };
    // A list that cannot be understood gives the general 500, while an error status from Brindle
    // becomes a 502. A 401 gets its own text about the token; another failure is quoted with its
    // code.
    for (const auto& k : std::vector<Case>{
             {R"({"items":"x"})", 200, 200, 500, "服务器内部错误，请稍后重试"},
             {"not json", 200, 200, 500, "服务器内部错误，请稍后重试"},
             {"{}", 401, 200, 502, "Brindle 访问令牌校验失败（核对 Brindle backend/token.txt）"},
             {"{}", 200, 500, 502, "Brindle /api/lists 返回 HTTP 500"},
         }) {
        {
            std::lock_guard lock(fake.mu);
            fake.list = k.list;
            fake.read_status = k.read;
            fake.write_status = k.write;
        }
        r = fb_send("POST", fb_path(c, "/push_brindle"), &admin);
        EXPECT_EQ(r.status, k.status) << k.list;
        EXPECT_EQ(r.body, R"({"detail":")" + k.detail + R"("})");
        // The status may change only after Brindle has accepted the write, so each failed push
        // leaves the item pending.
        EXPECT_EQ(row_of(c, "status"), "pending");
    }
    sql_exec("UPDATE feedbacks SET status = 'closed' WHERE id = " + id_text(c));
    // The fake still answers writes with 500 from the last case, so getting this text and not the
    // Brindle error shows that the status is checked before the write.
    EXPECT_EQ(fb_send("POST", fb_path(c, "/push_brindle"), &admin).body,
              R"({"detail":"该反馈已解决/关闭，无需再推送到 Brindle"})");
    // Assumes nothing listens on this port, so the connection itself fails. The configured address
    // is quoted in the reply.
    cfg.brindle->brindle_up = "http://127.0.0.1:9";
    auto d = insert_feedback(author.id, "丁");
    r = fb_send("POST", fb_path(d, "/push_brindle"), &admin);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"detail":"Brindle 后端不可达（http://127.0.0.1:9）"})");
    ::unsetenv("BRINDLE_TASK_FOLDER");
}

// Deleting an account removes its feedback together with sub-tasks and records. Another user's
// item merged into that feedback stays and loses its link.
TEST(FeedbackAccounts, DeletionUnmergesOthersAndDropsRecords) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto leaving = app.user("fbx_l");
    auto staying = app.user("fbx_s");
    auto theirs = insert_feedback(leaving.id, "将删");
    auto mine = insert_feedback(staying.id, "留下", ", merged_into_id, merged_at", ", " + id_text(theirs) + ", NOW()");
    sql_exec("INSERT INTO feedback_subtasks (feedback_id, content, status) VALUES (" + id_text(theirs) + ", 'a', 'todo')");
    sql_exec("INSERT INTO feedback_refs (feedback_id, kind, value) VALUES (" + id_text(theirs) + ", 'commit', 'x')");
    auto user = test_db().run(services::fetch_user_by_id(app.process(), UserId{leaving.id}));
    // Must stop the test here: the next line dereferences the result.
    ASSERT_TRUE(user);
    test_db().run(services::delete_account_rows(app.process(), *user));
    EXPECT_EQ(row_of(mine, "IFNULL(merged_into_id, 'N')"), "N");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_subtasks WHERE feedback_id = " + id_text(theirs)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_refs WHERE feedback_id = " + id_text(theirs)), 0);
    auto fan = app.user("fbx_f");
    // A merged item refuses likes, so a 200 shows that this one is open again after the account
    // holding its target has gone.
    EXPECT_EQ(fb_send("POST", fb_path(mine, "/like"), &fan).status, 200);
}

}  // namespace
}  // namespace pagelark::test
