/*
 * Posts bodies to the dispatch route as a made user and checks both the HTTP answer and the rows
 * that SQL reads back afterwards. The tests go from refusing bad bodies, through notes that cannot
 * be dispatched, to state changes, created notes and the rate limit. Each test makes its own user,
 * so rows and request counts of one do not disturb the next. Fixture notes start with updated_at
 * at 2020-01-02 03:04:05, and a stamp still at that value shows that the row was not written.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/collections_app.hpp"

namespace pagelark::test {
namespace {

using User = CollectionsApp::User;
using Note = CollectionsApp::Note;

CollectionsApp& app() { return collections_app(); }
std::string s(std::int64_t v) { return std::to_string(v); }

TestResponse dispatch(const User& u, std::string body) {
    return app().send_raw("/api/collections/dispatch", u, std::move(body));
}

// The extra text goes in right after the action's closing quote, so it must bring its own leading
// comma and quotes: id 7, "task" and ,"task_text":"t" give
// {"note_id":7,"action":"task","task_text":"t"}. Nothing is escaped here.
std::string body_for(std::int64_t id, const std::string& action, const std::string& extra = "") {
    return R"({"note_id":)" + s(id) + R"(,"action":")" + action + "\"" + extra + "}";
}

// The expression is pasted into the SQL as it stands, so a caller can join several columns into
// one string with CONCAT_WS and compare them at once.
std::string column(std::int64_t id, const std::string& expr) {
    return app().text("SELECT " + expr + " FROM notes WHERE id = " + s(id));
}

TEST(CollectionsDispatch, BodyChecksInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("dispatch_body");
    auto id = app().note(u, {});
    // One character past the limit of 500.
    std::string long_task(501, 't');
    // Rows with two faults fix the order of the checks: note_id 0 beside "Read" must report
    // note_id, and the 501-character task_text beside due_date "x" must report the text. Rows in
    // the refused part must therefore keep both faults.
    struct Case {
        std::string body;
        std::string detail;  // empty: accepted
    } cases[] = {
        {"", "请求体必须是 JSON 对象"},
        {"[]", "请求体必须是 JSON 对象"},
        {R"({"note_id":"1","action":"read"})", "请求体必须是 JSON 对象"},
        {R"({"note_id":1,"note_id":2,"action":"read"})", "请求体必须是 JSON 对象"},
        {R"({"note_id":1,"action":"read"} x)", "请求体必须是 JSON 对象"},
        {R"({"action":"read"})", "请求体必须是 JSON 对象"},
        {R"({"note_id":0,"action":"Read"})", "note_id 不能小于 1"},
        {body_for(id, "Read"), "action 只能是 read / task / summary / archive / drop"},
        {body_for(id, "task", R"(,"task_text":")" + long_task + R"(","due_date":"x")"), "task_text 不能超过 500 字符"},
        {body_for(id, "task", R"(,"due_date":"2024-1-5")"), "due_date 必须是 YYYY-MM-DD 格式的日期"},
        {body_for(id, "task", R"(,"due_date":"")"), "due_date 必须是 YYYY-MM-DD 格式的日期"},
        {body_for(id, "task", R"(,"due_date":"2024-01-05\n\n")"), "due_date 必须是 YYYY-MM-DD 格式的日期"},
        {body_for(id, "summary", R"(,"summary_text":")" + std::string(20001, 's') + "\""),
         "summary_text 不能超过 20000 字符"},
        {body_for(id, "summary", R"(,"summary_text":"   ")"), "summary 动作必须携带非空 summary_text"},
        {body_for(id, "summary", R"(,"summary_text":null)"), "summary 动作必须携带非空 summary_text"},
        {body_for(id, "drop", R"(,"due_date":"2024-01-05")"), "task_text/due_date/summary_text 只在对应动作下有效"},
        // Accepted: empty texts count as not given, the calendar is not checked,
        // digits are Unicode digits, texts of the other action are ignored.
        {body_for(id, "drop", R"(,"task_text":"","extra":1)"), ""},
        {body_for(id, "task", R"(,"due_date":"2024-13-45","summary_text":"x")"), ""},
        {body_for(id, "task", R"(,"due_date":"٢٠٢٤-٠١-٠٥")"), ""},
        {body_for(id, "summary", R"(,"summary_text":"要点","task_text":"t")"), ""},
    };
    // The twenty cases share one user, which keeps them below the sixty requests that the last
    // test of this file sends before it is refused.
    for (const auto& c : cases) {
        auto r = dispatch(u, c.body);
        if (c.detail.empty()) {
            EXPECT_EQ(r.status, 200) << c.body << " " << r.body;
        } else {
            EXPECT_EQ(r.status, 422) << c.body;
            // The failure message is cut to 80 bytes because one body carries over 20000
            // characters.
            EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}") << c.body.substr(0, 80);
        }
    }
}

TEST(CollectionsDispatch, NotesThatCannotBeDispatched) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("dispatch_missing");
    auto other = app().user("dispatch_other");
    auto foreign = app().note(other, {});
    auto trashed = app().note(u, {.deleted = true});
    // An empty origin makes this an ordinary note, even though it has a source address.
    auto plain = app().note(u, {.origin = "", .source_url = std::string("https://a.example/")});
    // Another user's note, a trashed one and an id that does not exist must give the same answer,
    // so a caller cannot tell them apart.
    for (auto id : {foreign, trashed, std::int64_t{999999999}})
        EXPECT_EQ(dispatch(u, body_for(id, "read")).body, R"({"detail":"笔记未找到"})");
    auto r = dispatch(u, body_for(plain, "read"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"该笔记不是收集内容，不在收集箱处理决策流内"})");
}

TEST(CollectionsDispatch, StateActionsSkipWhatIsAlreadyDone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("dispatch_state");
    // Reading would set both states to done, which they already are, so the answer keeps the 2020
    // stamp and has a null outcome.
    auto done = app().note(u, {.process_status = "done", .read_status = "done"});
    auto r = dispatch(u, body_for(done, "read"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"note":{"archived_at":null,"categories":[],"category":)")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("updated_at":"2020-01-02T03:04:05"},"outcome":null})")) << r.body;

    struct Step {
        std::string action;
        std::string expect;  // process_status read_status archived? changed?
    } steps[] = {
        {"drop", "dropped  no changed"},
        {"drop", "dropped  no same"},
        {"read", "done done no changed"},
        {"archive", "done done yes changed"},
    };
    // One note goes through the steps in turn, so their order matters: the second drop finds the
    // first one's result, and read then takes the note from dropped to done.
    auto id = app().note(u, {});
    for (const auto& st : steps) {
        // The stamp is put back before each step, so "changed" can come only from that step and
        // not from an earlier one.
        app().exec("UPDATE notes SET updated_at = '2020-01-02 03:04:05' WHERE id = " + s(id));
        ASSERT_EQ(dispatch(u, body_for(id, st.action)).status, 200);
        // CONCAT_WS leaves out NULLs but keeps empty strings, so the two spaces in "dropped  no"
        // stand for a read_status that is empty, not NULL.
        EXPECT_EQ(column(id, "CONCAT_WS(' ', process_status, read_status, IF(archived_at IS NULL, 'no', 'yes'), "
                             "IF(updated_at = '2020-01-02 03:04:05', 'same', 'changed'))"),
                  st.expect)
            << st.action;
    }
}

TEST(CollectionsDispatch, TaskAndSummaryNotesLinkBack) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("dispatch_create");
    // A title of blanks and an empty category make the new note fall back to 无标题 and 默认分类.
    auto blank = app().note(u, {.title = "  ", .category = std::string("")});
    // The raw string sends a JSON \n escape. One trailing newline passes the date check, while the
    // two in the body test are refused.
    auto r = dispatch(u, body_for(blank, "task", R"(,"due_date":"2024-01-05\n")"));
    ASSERT_EQ(r.status, 200) << r.body;
    // Ids grow, so right after the request the user's highest id is the note it created.
    auto task = app().count("SELECT MAX(id) FROM notes WHERE user_id = " + s(u.id));
    // The accepted newline stays in the content, which is why three newlines follow the date
    // instead of two. The closing "||" shows origin and process_status as empty strings, since
    // NULLs would drop out along with their separators.
    EXPECT_EQ(column(task, "CONCAT_WS('|', title, content, category, origin, process_status)"),
              "任务：无标题|- [ ] 无标题 @2024-01-05\n\n\n来自收集：[无标题](note://" + s(blank) + ")|默认分类||");
    // The category must exist as a link row too, not just as the name in the note's own column.
    EXPECT_EQ(app().text("SELECT c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE "
                         "nc.note_id = " +
                         s(task)),
              "默认分类");
    EXPECT_NE(r.body.find(R"(,"outcome":{"archived_at":null,"categories":[{)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("title":"任务：无标题")"), std::string::npos);
    EXPECT_EQ(column(blank, "process_status"), "done");

    // A done note keeps its row; the summary's backlink escapes the title.
    auto source = app().note(u, {.title = " a\\b[c] ", .process_status = "done", .category = std::string("读书"),
                                 .source_url = std::string("https://example.com/p")});
    // Blanks and the newline around the summary text are trimmed before it is stored.
    r = dispatch(u, body_for(source, "summary", R"(,"summary_text":"  要点 \n")"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto summary = app().count("SELECT MAX(id) FROM notes WHERE user_id = " + s(u.id));
    // The title a\b[c] is trimmed but otherwise kept in the new title, while the link text turns
    // it into a\\b\[c\] so that its brackets do not end the Markdown link. The last line of the
    // content comes from the note's source_url.
    EXPECT_EQ(column(summary, "CONCAT_WS('|', title, content, category)"),
              "摘要：a\\b[c]|要点\n\n---\n来自收集：[a\\\\b\\[c\\]](note://" + s(source) +
                  ")\n原始来源：https://example.com/p|读书");
    EXPECT_EQ(column(source, "CAST(updated_at AS CHAR)"), "2020-01-02 03:04:05");
    // The created notes are ordinary notes, outside the inbox.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE user_id = " + s(u.id) + " AND origin != ''"), 2);
}

TEST(CollectionsDispatch, RateLimitedBeforeTheBodyIsRead) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("dispatch_limit");
    // Bodies refused with 422 use up the allowance as well, so the 61st request gets 429 although
    // its body is just as bad.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(dispatch(u, "").status, 422);
    auto r = dispatch(u, "");
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.header("retry-after").has_value());
}

}  // namespace
}  // namespace pagelark::test
