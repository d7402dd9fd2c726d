/*
 * Exercises the feedback board as signed-in users see it: posting, liking, deleting, listing,
 * searching, the detail view, the counters and the roadmap. Items are created through the API or
 * planted by SQL when a state is needed that a plain post does not give, such as fixed dates,
 * merge links or unknown status values. Replies are compared as raw JSON text, so key order and
 * number format count too. Where other rows may be present, tests search for their own ids or
 * compare counts before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "feedback_fixture.hpp"
#include "path_settings.hpp"

namespace pagelark::test {
namespace {

// Cuts the raw JSON value of the first occurrence of a key, without parsing. Strings keep their
// quotes, arrays run to the first closing bracket, and other values end at the next comma or
// brace. Since the first match wins, callers wanting a certain item pass the body cut from that
// item onwards. Escaped quotes, nested arrays and whole objects are not followed.
std::string field(const std::string& body, const std::string& key) {
    auto p = body.find("\"" + key + "\":");
    if (p == std::string::npos) return "<absent>";
    // Skips the key, its two quotes and the colon: for "total" that is 5 + 3 = 8 characters, so p
    // lands on the first character of the value.
    p += key.size() + 3;
    auto end = body.find_first_of(",}", p);
    // Strings and arrays replace the general end found above, because a comma or brace inside them
    // would cut the value short.
    if (body[p] == '"') end = body.find('"', p + 1) + 1;
    if (body[p] == '[') end = body.find(']', p) + 1;
    return body.substr(p, end - p);
}

// Sends a post full of untidy values and checks the stored row and the complete reply, then checks
// the defaults with a minimal post.
TEST(FeedbackPost, StoresTrimmedRowAndAnswersItsForm) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbp", std::string("小明"));
    // Of the seven image entries two survive: /uploads/a.png after trimming and
    // /uploads/d-1_2.jpg. The path with a subfolder, the empty entry, the repeated a.png, the
    // absolute URL and the one with a query string are dropped without an error. Blank env_info is
    // stored as NULL.
    auto r = fb_send("POST", "/api/feedback", &u,
                     R"({"content":"  导出很慢\n ","category":"bug","env_info":"   ","image_urls":[)"
                     R"(" /uploads/a.png ","/uploads/x/b.png","","/uploads/a.png","http://h/uploads/c.png",)"
                     R"("/uploads/c.png?x=1","/uploads/d-1_2.jpg"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto id = sql_int("SELECT MAX(id) FROM feedbacks WHERE user_id = " + id_text(u.id));
    // MySQL prints a JSON array with a space after each comma, unlike the reply below, so the two
    // expected texts differ.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', content, category, status, pinned, image_urls, IFNULL(env_info, 'N')) "
                       "FROM feedbacks WHERE id = " + id_text(id)),
              R"(导出很慢|bug|pending|0|["/uploads/a.png", "/uploads/d-1_2.jpg"]|N)");
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM feedbacks WHERE id = " + id_text(id));
    // Compares the entire body, which fixes the key order and the value of each field on a new
    // item: false, zero, null or an empty list, not a missing key.
    EXPECT_EQ(r.body, R"({"id":)" + id_text(id) + R"(,"user_id":)" + id_text(u.id) +
                          R"(,"username":"小明","content":"导出很慢","image_urls":["/uploads/a.png","/uploads/d-1_2.jpg"],)"
                          R"("env_info":null,"category":"bug","status":"pending","admin_reply":null,"replied_at":null,)"
                          R"("pinned":false,"like_count":0,"liked_by_me":false,"points_awarded":false,)"
                          R"("roadmap_stage":null,"roadmap_note":null,"roadmap_updated_at":null,"merged_into_id":null,)"
                          R"("merged_at":null,"merged_into":null,"merged_sources":[],"subtask_total":0,"subtask_done":0,)"
                          R"("subtask_verifying":0,"delivery":null,"subtasks":[],"refs":[],"release_versions":[],)"
                          R"("created_at":")" + created + R"("})");

    // No category stores "suggestion"; only invalid images store NULL.
    r = fb_send("POST", "/api/feedback", &u, R"({"content":"x","image_urls":["/a.png"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Taking the newest row by id singles out the second post of this user.
    EXPECT_EQ(sql_text("SELECT CONCAT(category, '|', IFNULL(image_urls, 'N')) FROM feedbacks WHERE user_id = " +
                       id_text(u.id) + " ORDER BY id DESC LIMIT 1"),
              "suggestion|N");
}

// Pairs each invalid post with its exact status and message. Messages that come from checking the
// body's shape use 422; content that turns out blank after trimming uses 400.
TEST(FeedbackPost, RefusalsInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbr");
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    std::string nine;
    // Builds ten empty strings, one more than allowed. Blank entries are dropped from an accepted
    // post, yet they count here, so the list length is checked before that cleaning.
    for (int i = 0; i < 10; ++i) nine += std::string(i ? "," : "") + "\"\"";
    // The text cases sit one past their limits: 501 against 500 for content and 201 against 200
    // for env_info. Leaving category out is fine, but an explicit null is refused. Three spaces
    // satisfy the minimum length and are refused afterwards as blank.
    const std::vector<Case> cases = {
        {R"({"category":"bug"})", 422, "Field required"},
        {R"({"content":5})", 422, "Input should be a valid string"},
        {R"({"content":""})", 422, "String should have at least 1 character"},
        {R"({"content":")" + std::string(501, 'a') + R"("})", 422, "String should have at most 500 characters"},
        {R"({"content":"a","category":"Bug"})", 422, "Value error, 无效的反馈类型: Bug"},
        {R"({"content":"a","category":null})", 422, "Input should be a valid string"},
        {R"({"content":"a","image_urls":"x"})", 422, "Input should be a valid list"},
        {R"({"content":"a","image_urls":[)" + nine + "]}", 422,
         "List should have at most 9 items after validation, not 10"},
        {R"({"content":"a","image_urls":[null]})", 422, "Input should be a valid string"},
        {R"({"content":"a","env_info":{}})", 422, "Input should be a valid string"},
        {R"({"content":"a","env_info":")" + std::string(201, 'e') + R"("})", 422,
         "String should have at most 200 characters"},
        {R"({"content":"   "})", 400, "反馈内容不能为空"},
    };
    for (const auto& c : cases) {
        auto r = fb_send("POST", "/api/feedback", &u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})") << c.body;
    }
    // An empty body sent as JSON is reported as a missing field, not as a JSON error.
    EXPECT_EQ(fb_send("POST", "/api/feedback", &u, "", "application/json").body, R"({"detail":"Field required"})");
    // The body is broken JSON as well, so the 401 shows that sign-in is checked before the body is
    // read.
    EXPECT_EQ(fb_send("POST", "/api/feedback", nullptr, "{").status, 401);
    // 500 Chinese characters count 500.
    std::string cn;
    // Each of these characters takes three bytes in UTF-8, 1500 in all, so a limit counted in
    // bytes would refuse this post.
    for (int i = 0; i < 500; ++i) cn += "字";
    EXPECT_EQ(fb_send("POST", "/api/feedback", &u, R"({"content":")" + cn + R"("})").status, 200);
    // The single row is the long post just accepted; none of the refused ones stored anything.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedbacks WHERE user_id = " + id_text(u.id)), 1);
}

// Each click flips the user's like and returns the new total. The author hears of a fan's like
// once, however often it is taken back and given again.
TEST(FeedbackLikes, ToggleNotifiesOnceAndRefusesMerged) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto author = app.user("fbl_a");
    auto fan = app.user("fbl_f");
    auto id = insert_feedback(author.id, "很好的建议");
    auto like = fb_path(id, "/like");
    EXPECT_EQ(fb_send("POST", like, &fan).body, R"({"liked":true,"like_count":1})");
    EXPECT_EQ(fb_send("POST", like, &fan).body, R"({"liked":false,"like_count":0})");
    EXPECT_EQ(fb_send("POST", like, &fan).body, R"({"liked":true,"like_count":1})");
    // The link column ties a notice to the feedback it is about, so the count covers this item
    // alone.
    auto notes = "SELECT COUNT(*) FROM notifications WHERE user_id = " + id_text(author.id) +
                 " AND `type` = 'like' AND link = 'feedback:" + id_text(id) + "'";
    // The fan has liked the item twice by now, on the first and third click, and there is still
    // one notice.
    EXPECT_EQ(sql_int(notes), 1);
    // The body quotes the feedback's content, and mentioned is 0 for a like.
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', body, '|', mentioned) FROM notifications WHERE user_id = " +
                       id_text(author.id)),
              "赞了你的反馈|很好的建议|0");
    // Own like: counted, nobody notified.
    EXPECT_EQ(fb_send("POST", like, &author).body, R"({"liked":true,"like_count":2})");
    EXPECT_EQ(sql_int(notes), 1);

    // The item is planted as merged into 42 without creating such a row; the refusal quotes the
    // stored id.
    auto merged = insert_feedback(author.id, "重复", ", merged_into_id", ", 42");
    auto r = fb_send("POST", fb_path(merged, "/like"), &fan);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"该反馈已并入 #42，请到合并后的帖子点赞"})");
    EXPECT_EQ(fb_send("POST", "/api/feedback/abc/like", &fan).status, 422);
    // Twenty nines do not fit a 64-bit integer. Such an id is still a number, so it is answered as
    // an item that does not exist, while "abc" gets a 422.
    EXPECT_EQ(fb_send("POST", "/api/feedback/" + std::string(20, '9') + "/like", &fan).body,
              R"({"detail":"反馈不存在"})");
}

// Eight simultaneous clicks by one user may end as liked or not liked, depending on the order they
// run in. What must hold is that none of them fails and that no second like row appears.
TEST(FeedbackLikes, ConcurrentClicksOfOneUserNeverFail) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto author = app.user("fbc_a");
    auto fan = app.user("fbc_f");
    auto id = insert_feedback(author.id, "并发");
    // One slot per thread, allocated before they start, so the threads can store their responses
    // without a lock.
    std::vector<TestResponse> out(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] { out[i] = fb_send("POST", fb_path(id, "/like"), &fan); });
    for (auto& t : threads) t.join();
    for (const auto& r : out) EXPECT_EQ(r.status, 200) << r.body;
    // Both 0 and 1 are valid results; 2 would mean that two clicks each found no like and both
    // inserted one.
    EXPECT_LE(sql_int("SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = " + id_text(id)), 1);
}

// Deleting an item removes its likes, sub-tasks and records and releases the items merged into it,
// all as one unit. A forced failure in the second half shows that nothing is half done.
TEST(FeedbackDelete, RemovesDependentsAndUnmergesSources) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto author = app.user("fbd_a");
    auto other = app.user("fbd_o");
    auto id = insert_feedback(author.id, "待删");
    // Belongs to another user and is merged into the item to be deleted, so it must outlive it
    // with both merge columns cleared.
    auto s1 = insert_feedback(other.id, "源一", ", merged_into_id, merged_at", ", " + id_text(id) + ", NOW()");
    sql_exec("INSERT INTO feedback_likes (feedback_id, user_id, created_at) VALUES (" + id_text(id) + ", " +
             id_text(other.id) + ", NOW())");
    sql_exec("INSERT INTO feedback_subtasks (feedback_id, content, status, created_at, updated_at) VALUES (" +
             id_text(id) + ", '子项', 'todo', NOW(), NOW())");
    sql_exec("INSERT INTO feedback_refs (feedback_id, kind, value, created_at) VALUES (" + id_text(id) +
             ", 'commit', 'abc', NOW())");

    // Tried while the dependents exist and before the real deletion, which then still finds the
    // item in place.
    auto r = fb_send("DELETE", fb_path(id), &other);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"detail":"只能删除自己的反馈"})");
    r = fb_send("DELETE", fb_path(id), &author);
    EXPECT_EQ(r.body, R"({"message":"已删除"})");
    // Each entry is a table name plus the column to compare; the loop completes it with the id,
    // giving queries such as `SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = 7`.
    for (std::string t : {"feedbacks WHERE id", "feedback_likes WHERE feedback_id", "feedback_subtasks WHERE feedback_id",
                          "feedback_refs WHERE feedback_id"})
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM " + t + " = " + id_text(id)), 0) << t;
    // Both columns go through IFNULL, so "NN" means that the link and its time are gone.
    EXPECT_EQ(sql_text("SELECT CONCAT(IFNULL(merged_into_id, 'N'), IFNULL(merged_at, 'N')) FROM feedbacks WHERE id = " +
                       id_text(s1)),
              "NN");
    EXPECT_EQ(fb_send("DELETE", fb_path(id), &author).status, 404);

    // A failure at the last statement keeps everything as it was.
    auto kept = insert_feedback(author.id, "删不掉");
    auto src = insert_feedback(other.id, "源二", ", merged_into_id", ", " + id_text(kept));
    sql_exec("INSERT INTO feedback_likes (feedback_id, user_id, created_at) VALUES (" + id_text(kept) + ", " +
             id_text(other.id) + ", NOW())");
    // Raises an error when the feedbacks row with exactly this content is deleted, so other rows
    // can still be removed. By then the likes and merge links have been handled, and they must
    // come back through a rollback.
    sql_exec("CREATE TRIGGER fb_no_delete BEFORE DELETE ON feedbacks FOR EACH ROW BEGIN IF OLD.content = '删不掉' "
             "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
    EXPECT_EQ(fb_send("DELETE", fb_path(kept), &author).status, 500);
    // Dropped before the checks that follow, so the trigger does not stay behind in the database
    // for later tests.
    sql_exec("DROP TRIGGER fb_no_delete");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM feedback_likes WHERE feedback_id = " + id_text(kept)), 1);
    // The source still points to the item that could not be deleted, so the unlinking was undone
    // as well.
    EXPECT_EQ(sql_int("SELECT merged_into_id FROM feedbacks WHERE id = " + id_text(src)), kept);
    // The administrator account may delete any item.
    auto theirs = insert_feedback(other.id, "管理员删");
    EXPECT_EQ(fb_send("DELETE", fb_path(theirs), &fb_admin()).status, 200);
}

// Three items of one user cover the default order, sorting by newest, text search and paging;
// invalid query values follow.
TEST(FeedbackList, FiltersOrderPagingAndQueryRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbls");
    auto fan = app.user("fbls_f");
    auto a = insert_feedback(u.id, "lst 普通 a");
    auto b = insert_feedback(u.id, "lst 置顶 b", ", pinned", ", 1");
    auto c = insert_feedback(u.id, "lst 50%_off c");
    // Equal creation times take the date out of the comparison, so pins, likes and finally the id
    // decide the order.
    sql_exec("UPDATE feedbacks SET created_at = '2024-01-01 00:00:00' WHERE id IN (" + id_text(a) + ", " + id_text(b) +
             ", " + id_text(c) + ")");
    sql_exec("INSERT INTO feedback_likes (feedback_id, user_id, created_at) VALUES (" + id_text(a) + ", " +
             id_text(fan.id) + ", NOW())");
    // A log row for the adoption is enough for the list to report points_awarded; the item's
    // status is not touched here.
    sql_exec("INSERT INTO point_logs (user_id, amount, reason, feedback_id, created_at) VALUES (" + id_text(u.id) +
             ", 10, 'feedback_adopted', " + id_text(c) + ", NOW())");
    sql_exec("INSERT INTO feedback_subtasks (feedback_id, content, status) VALUES (" + id_text(c) + ", 'x', 'done'), (" +
             id_text(c) + ", 'y', 'verifying'), (" + id_text(c) + ", 'z', 'todo')");

    auto r = fb_send("GET", "/api/feedback?scope=mine", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    // The comma after the id keeps 12 from matching 123, and the quote in front of id keeps
    // user_id from matching.
    auto pa = r.body.find(R"("id":)" + id_text(a) + ","), pb = r.body.find(R"("id":)" + id_text(b) + ","),
         pc = r.body.find(R"("id":)" + id_text(c) + ",");
    // Pinned first, then most liked, then newest / highest id.
    EXPECT_TRUE(pb < pa && pa < pc) << r.body;
    // 35 is the length of the expected text, so this checks the start of the reply up to the page
    // size.
    EXPECT_EQ(r.body.substr(0, 35), R"({"total":3,"page":1,"page_size":20,)");
    // Cut from c onwards, because field returns the first match and would otherwise read an
    // earlier item.
    auto item_c = r.body.substr(pc);
    EXPECT_EQ(field(item_c, "points_awarded"), "true");
    EXPECT_EQ(field(item_c, "subtask_total"), "3");
    EXPECT_EQ(field(item_c, "delivery"), "\"partial\"");

    r = fb_send("GET", "/api/feedback?scope=mine&sort=newest", &u);
    pa = r.body.find(R"("id":)" + id_text(a) + ",");
    pc = r.body.find(R"("id":)" + id_text(c) + ",");
    // The times are equal, so the higher id counts as newer and c comes before a in spite of a's
    // like.
    EXPECT_TRUE(pc < pa) << r.body;
    // "%" and "_" are literal in the text filter.
    r = fb_send("GET", "/api/feedback?q=50%25_off", &u);
    // %25 in the URL is a single percent sign, so the search text is 50%_off.
    EXPECT_EQ(field(r.body, "total"), "1") << r.body;
    // Of two q values the last one counts: none of the three texts contains "x", but each contains
    // "lst". The total stays 3 on page 2, since it counts matches and not the rows of the page.
    r = fb_send("GET", "/api/feedback?scope=mine&page=2&page_size=2&q=x&q=lst", &u);
    EXPECT_EQ(r.body.substr(0, 34), R"({"total":3,"page":2,"page_size":2,)") << r.body;
    // A page number too large for 64 bits gives an empty page, not an error.
    r = fb_send("GET", "/api/feedback?scope=mine&page=" + std::string(20, '9'), &u);
    EXPECT_NE(r.body.find(R"("items":[])"), std::string::npos) << r.body;

    struct Bad {
        std::string query;
        std::string detail;
    };
    // When two values are wrong one is reported, here recall and not page. An empty page= is
    // treated as unreadable text, not as a missing value. An oversized page_size is refused by its
    // upper limit, unlike an oversized page.
    for (const auto& bad : std::vector<Bad>{
             {"page_size=51", "Input should be less than or equal to 50"},
             {"page=0", "Input should be greater than or equal to 1"},
             {"page=abc", "Input should be a valid integer, unable to parse string as an integer"},
             {"page=", "Input should be a valid integer, unable to parse string as an integer"},
             {"recall=2&page=0", "Input should be less than or equal to 1"},
             {"recall=-1", "Input should be greater than or equal to 0"},
             {"page_size=" + std::string(20, '9'), "Input should be less than or equal to 50"},
         }) {
        r = fb_send("GET", "/api/feedback?" + bad.query, &u);
        EXPECT_EQ(r.status, 422) << bad.query;
        EXPECT_EQ(r.body, R"({"detail":")" + bad.detail + R"("})") << bad.query;
    }
}

// Recall ranks items by similarity to the query. A merged item is not listed itself but lends its
// score to the item it was merged into.
TEST(FeedbackList, RecallScoresAndFoldsMergedItems) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbrc");
    auto target = insert_feedback(u.id, "希望支持导出PDF的时候更快");
    auto child = insert_feedback(u.id, "导出PDF的时候很慢", ", merged_into_id", ", " + id_text(target));
    auto weak = insert_feedback(u.id, "PDF 图标不好看");
    // The encoded query is exactly the child's text, so the child is the best match; the target
    // shares part of it, and the weak item shares only "PDF".
    auto r = fb_send("GET", "/api/feedback?recall=1&q=" + std::string("%E5%AF%BC%E5%87%BAPDF%E7%9A%84%E6%97%B6%E5%80%99%E5%BE%88%E6%85%A2"), &u);
    ASSERT_EQ(r.status, 200) << r.body;
    // The child (phrase match) folds into its target, which takes its score.
    EXPECT_EQ(r.body.find(R"("id":)" + id_text(child) + ","), std::string::npos) << r.body;
    auto pt = r.body.find(R"("id":)" + id_text(target) + ",");
    auto pw = r.body.find(R"("id":)" + id_text(weak) + ",");
    ASSERT_NE(pt, std::string::npos);
    ASSERT_NE(pw, std::string::npos);
    // The target must come first on the strength of the score taken over from its child.
    EXPECT_LT(pt, pw);
    EXPECT_EQ(field(r.body.substr(pt), "liked_by_me"), "false");
    // "Dark Mode" normalises to one term: a spaced text is not a candidate.
    insert_feedback(u.id, "dark mode 暗色");
    r = fb_send("GET", "/api/feedback?recall=1&q=Dark%20Mode", &u);
    // Zero, although the planted text holds both words: the space between them keeps it from
    // containing the joined term.
    EXPECT_EQ(field(r.body, "total"), "0") << r.body;
}

// Checks what the detail view adds to an item: merged sources, sub-tasks with their records,
// records of the item itself and releases that mention it. It then follows how the release index
// and the merge link react to changes.
TEST(FeedbackDetail, FillsMergesSubtasksRecordsAndReleases) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbdt");
    auto viewer = app.user("fbdt_v");
    auto id = insert_feedback(u.id, "详情");
    auto src_old = insert_feedback(u.id, "旧源", ", merged_into_id", ", " + id_text(id));
    auto src_new = insert_feedback(u.id, "新源", ", merged_into_id", ", " + id_text(id));
    // Gives the older source a clearly earlier date, since the reply is expected to list merged
    // sources newest first.
    sql_exec("UPDATE feedbacks SET created_at = '2024-01-01 00:00:00' WHERE id = " + id_text(src_old));
    sql_exec("INSERT INTO feedback_subtasks (id, feedback_id, content, status, created_at) VALUES (990001, " +
             id_text(id) + ", '子项', '', '2024-02-02 10:00:00')");
    // Three records: one on the item, one on the sub-task and one naming a sub-task that does not
    // exist. The last must not appear in the reply at all.
    sql_exec("INSERT INTO feedback_refs (feedback_id, subtask_id, kind, value, created_at) VALUES (" + id_text(id) +
             ", NULL, 'version', 'v1', '2024-02-03 00:00:00'), (" + id_text(id) +
             ", 990001, 'commit', 'abc', '2024-02-04 00:00:00'), (" + id_text(id) + ", 424242, 'commit', 'lost', NULL)");

    // The feedback id in the folder name keeps the directory apart from those made for other
    // items.
    auto root = std::filesystem::temp_directory_path() / ("fbdt_" + id_text(id));
    std::filesystem::create_directories(root / "frontend" / "src");
    auto notes = root / "frontend" / "src" / "changelog.json";
    // The temporary stream closes at the end of this statement, so the file is completely written
    // before the request reads it. The release is found through the "#" and id in its text.
    std::ofstream(notes) << R"([{"version":"2.0","date":"2024-03-01","items":["修复 #)" + id_text(id) + R"("]}])";
    // Points the app at the temporary tree; the release notes are read from
    // frontend/src/changelog.json below this root.
    app.process().config.paths->repo_root = root;

    auto r = fb_send("GET", fb_path(id), &viewer);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("merged_sources":[{"id":)" + id_text(src_new) + R"(,"content":"新源","status":"pending"},{"id":)" +
                          id_text(src_old)),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("subtasks":[{"id":990001,"content":"子项","status":"todo","refs":[{"id":)"), std::string::npos)
        << r.body;
    // The closing bracket in the expected text shows that the version record ends the item's own
    // list; the commit record is shown under its sub-task instead.
    EXPECT_NE(r.body.find(R"("kind":"version","value":"v1","note":null,"subtask_id":null,"created_at":"2024-02-03T00:00:00"}])"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("lost"), std::string::npos);
    EXPECT_NE(r.body.find(R"("release_versions":[{"version":"2.0","date":"2024-03-01","snippet":"修复 #)" + id_text(id)),
              std::string::npos)
        << r.body;
    EXPECT_EQ(field(r.body, "subtask_total"), "1");

    // The index is rebuilt only when the file's modification time moves.
    auto stamp = std::filesystem::last_write_time(notes);
    // Opening the file for writing replaces its content. The new entry has no date, which the
    // index must accept.
    std::ofstream(notes) << R"([{"version":"3.0","items":["#)" + id_text(id) + R"("]}])";
    // Putting the old time back hides the change, so the next request must still answer from the
    // index built earlier, with version 2.0.
    std::filesystem::last_write_time(notes, stamp);
    EXPECT_NE(fb_send("GET", fb_path(id), &viewer).body.find(R"("version":"2.0")"), std::string::npos);
    // The time is moved by hand, as two quick writes might otherwise carry the same modification
    // time.
    std::filesystem::last_write_time(notes, stamp + std::chrono::seconds(5));
    EXPECT_NE(fb_send("GET", fb_path(id), &viewer).body.find(R"("version":"3.0")"), std::string::npos);

    // A merged item names its target; a deleted target leaves the id only.
    r = fb_send("GET", fb_path(src_new), &viewer);
    EXPECT_NE(r.body.find(R"("merged_into":{"id":)" + id_text(id) + R"(,"content":"详情","status":"pending"})"),
              std::string::npos);
    // Deleted by SQL and not through the API, which would clear the link. This leaves an item
    // pointing to a target that no longer exists.
    sql_exec("DELETE FROM feedbacks WHERE id = " + id_text(id));
    r = fb_send("GET", fb_path(src_new), &viewer);
    // The summary of the target is null while merged_into_id keeps the number, so a client must
    // not take an id to mean that a summary is present.
    EXPECT_EQ(field(r.body, "merged_into"), "null");
    EXPECT_EQ(field(r.body, "merged_into_id"), id_text(id));

    EXPECT_EQ(fb_send("GET", "/api/feedback/abc", &viewer).status, 422);
    // An id beyond 64 bits gets the same answer as one that is simply not there.
    EXPECT_EQ(fb_send("GET", "/api/feedback/" + std::string(20, '9'), &viewer).body,
              R"({"detail":"该反馈不存在或已被删除"})");
    std::filesystem::remove_all(root);
}

// Checks that the counters move by the right amounts and that the roadmap sorts by stage.
TEST(FeedbackStats, CountsAndRoadmapOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fbst");
    // Taken before anything is inserted, because the totals include rows of other users; the
    // checks below use differences.
    auto before = fb_send("GET", "/api/feedback/stats", &u);
    ASSERT_EQ(before.status, 200);
    // "mine" is the last key of the reply, so the cut runs to its end, and a new user has no
    // items.
    EXPECT_EQ(before.body.substr(before.body.find("\"mine\"")), R"("mine":0})");
    insert_feedback(u.id, "统计");
    // Adds a row with an empty status and one with an unknown status. With the normal item, the
    // total grows by 3 but pending only by 2: the empty status counts as pending, the unknown one
    // does not.
    sql_exec("INSERT INTO feedbacks (user_id, content, category, status, pinned) VALUES (" + id_text(u.id) +
             ", 's', 'bug', '', 0), (" + id_text(u.id) + ", 't', 'bug', 'weird', 0)");
    auto after = fb_send("GET", "/api/feedback/stats", &u);
    // Converts the text that field returns; stoll throws if the key is absent, which fails the
    // test.
    auto num = [](const std::string& b, const std::string& k) { return std::stoll(field(b, k)); };
    EXPECT_EQ(num(after.body, "total") - num(before.body, "total"), 3);
    EXPECT_EQ(num(after.body, "pending") - num(before.body, "pending"), 2);
    EXPECT_EQ(num(after.body, "mine"), 3);

    // Pinned, yet expected after the verifying item: the stage decides before the pin does.
    auto explore = insert_feedback(u.id, "探索", ", pinned, roadmap_stage", ", 1, 'exploring'");
    auto verify = insert_feedback(u.id, "验证", ", roadmap_stage", ", 'verifying'");
    // A stage the roadmap does not know is still listed, after the known ones checked here.
    auto other = insert_feedback(u.id, "别的", ", roadmap_stage", ", 'someday'");
    auto done = insert_feedback(u.id, "完成", ", roadmap_stage, status", ", 'verifying', 'resolved'");
    auto map = fb_send("GET", "/api/feedback/roadmap", &u);
    ASSERT_EQ(map.status, 200);
    auto pv = map.body.find(R"("id":)" + id_text(verify) + ","), pe = map.body.find(R"("id":)" + id_text(explore) + ","),
         po = map.body.find(R"("id":)" + id_text(other) + ",");
    EXPECT_TRUE(pv < pe && pe < po) << map.body;
    // The item has a valid stage, but being resolved takes it off the roadmap.
    EXPECT_EQ(map.body.find(R"("id":)" + id_text(done) + ","), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
