/*
 * Checks how reading questions and their steps are created, shown, resolved and deleted, by
 * sending requests to the question routes and comparing the answers with the stored rows. Tests
 * make fresh users and count rows by user or question id, so they do not depend on what other
 * tests leave behind. Most set up a question through create() and then work with the id it
 * returns. Many answers are compared as whole strings, which fixes member order, null handling and
 * message wording as well as the values.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/questions_app.hpp"

namespace pagelark::test {
namespace {

// n counts copies of s, not bytes: 201 copies of a Chinese character are 201 characters but 603
// bytes in UTF-8, which is how the tests tell character limits from byte limits. Zero or less
// gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string uid(const NotesApp::User& u) { return id_text(u.id); }

// The route also answers 201 for an open duplicate, so the id may belong to an existing row.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::int64_t create(const NotesApp::User& u, const std::string& body) {
    auto res = q_send("POST", "/api/questions", u, body);
    EXPECT_EQ(res.status, 201) << res.body;
    return json_int(res.body, "id");
}

// Formats the time the way the routes print it, so that a whole body can be compared without
// guessing the clock.
std::string created_at(std::int64_t question_id) {
    auto t = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM reading_questions WHERE id = " +
                      id_text(question_id));
    return t;
}

// The refusals share one user, so a single count near the end proves that none of them stored a
// row.
TEST(QuestionCreate, RefusalsWriteNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_refuse");
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"({"question":")" + repeat(" ", 1999) + "问问" + R"("})", "疑问内容 不能超过 2000 字符"},
        {R"({"question":" \u3000\t "})", "疑问内容不能为空"},
        {R"({"question":"q","chapter":")" + repeat("章", 201) + R"("})", "chapter 不能超过 200 字符"},
        {R"({"question":"q","quote":")" + repeat(" ", 500) + R"(x"})", "quote 不能超过 500 字符"},
        {R"({"question":"q","prefix":")" + repeat("p", 121) + R"("})", "prefix 不能超过 120 字符"},
        {R"({"question":"q","suffix":")" + repeat("s", 121) + R"("})", "suffix 不能超过 120 字符"},
        {R"({"question":"q","sentence":")" + repeat("句", 2001) + R"("})", "sentence 不能超过 2000 字符"},
        {R"({"question":"q","note_title":")" + repeat("t", 201) + R"("})", "note_title 不能超过 200 字符"},
        {R"({"question":"q","page":-1})", "page 需在 0~100000 之间"},
        {R"({"question":"q","page":100001})", "page 需在 0~100000 之间"},
        {R"({"question":"q","start_offset":-1})", "start_offset 不能为负"},
        {R"({"question":"q","start_offset":2147483648})", "start_offset 不能超过 2147483647"},
        // The first failing member answers.
        {R"({"question":"","chapter":")" + repeat("章", 201) + R"("})", "疑问内容不能为空"},
    };
    for (const auto& c : cases) {
        auto res = q_send("POST", "/api/questions", u, c.body);
        EXPECT_EQ(res.status, 422) << c.detail;
        // The whole body is compared, so a second message beside the first would fail.
        EXPECT_EQ(res.body, "{\"detail\":\"" + c.detail + "\"}");
    }
    // The body reader's plain-text refusals.
    auto missing = q_send("POST", "/api/questions", u, R"({"note_id":1})");
    // These refusals come from reading the body, before the field rules, and carry plain text
    // instead of a detail object.
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body into the target type: missing field `question`", 0),
              0u)
        << missing.body;
    // A number in quotes is not converted.
    auto wrong = q_send("POST", "/api/questions", u, R"({"question":"q","page":"3"})");
    EXPECT_EQ(wrong.status, 422);
    EXPECT_EQ(q_send("POST", "/api/questions", u, R"({"question":null})").status, 422);
    // Broken JSON gets 400, while well-formed JSON of the wrong shape gets 422.
    EXPECT_EQ(q_send("POST", "/api/questions", u, "{").status, 400);
    TestRequest plain("POST", "/api/questions");
    // The same text would be accepted as JSON; only the content type is wrong.
    plain.header("authorization", "Bearer " + u.token).body(R"({"question":"q"})", "text/plain");
    auto r415 = call(questions_routes(), plain.build());
    EXPECT_EQ(r415.status, 415);
    EXPECT_EQ(r415.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_questions WHERE user_id = " + uid(u)), 0);
    // No sign-in.
    TestRequest anon("POST", "/api/questions");
    // The body is valid, so the 401 can only come from the missing sign-in.
    anon.json(R"({"question":"q"})");
    EXPECT_EQ(call(questions_routes(), anon.build()).status, 401);
}

TEST(QuestionCreate, StoresTrimmedValuesAndAnswersTheForm) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_form");
    // Mixes the allowed edges with values that must be cleaned: page is at its upper limit and
    // start_offset at its lower, chapter is blank, quote starts with a wide space, suffix is an
    // explicit null and "extra" is unknown.
    auto res = q_send("POST", "/api/questions", u,
                      R"({"question":"  为什么？ ","note_id":987654321,"page":100000,"chapter":"   ","quote":"\u3000河水 ",)"
                      R"("prefix":"前","suffix":null,"start_offset":0,"sentence":"整句","note_title":" 书名 ","extra":1})");
    ASSERT_EQ(res.status, 201) << res.body;
    auto id = json_int(res.body, "id");
    // Blank and null members both come back as null, while start_offset keeps its 0. The id and
    // creation time are read back because they differ on each run.
    EXPECT_EQ(res.body, "{\"created\":true,\"question\":{\"card_due\":null,\"chapter\":null,\"created_at\":\"" +
                            created_at(id) + "\",\"export_note_id\":null,\"id\":" + id_text(id) +
                            ",\"note_id\":987654321,\"note_title\":\"书名\",\"page\":100000,\"prefix\":\"前\","
                            "\"question\":\"为什么？\",\"quote\":\"河水\",\"resolved_at\":null,\"sentence\":\"整句\","
                            "\"start_offset\":0,\"status\":\"open\",\"step_count\":0,\"suffix\":null}}");
    // CONCAT_WS skips null arguments, so IFNULL turns them into visible text; otherwise a null
    // chapter would just vanish from the result.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', status, card_easiness, card_interval, card_repetitions, card_lapses, "
                       "IFNULL(chapter, '<null>'), IFNULL(suffix, '<null>')) FROM reading_questions WHERE id = " +
                       id_text(id)),
              "open|2.5|0|0|0|<null>|<null>");
    // Page 0 is a real value and must not be taken for a missing page.
    auto zero = q_send("POST", "/api/questions", u, R"({"question":"页零","page":0})");
    EXPECT_EQ(zero.status, 201);
    EXPECT_NE(zero.body.find("\"page\":0,"), std::string::npos);
}

TEST(QuestionCreate, OpenDuplicateGuard) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_dup");
    auto first = create(u, R"({"question":"同一问"})");
    // The text is compared after trimming. A duplicate still answers 201, so "created" is the only
    // sign that no row was added.
    auto again = q_send("POST", "/api/questions", u, R"({"question":" 同一问 "})");
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.body.rfind("{\"created\":false,", 0), 0u) << again.body;
    EXPECT_EQ(json_int(again.body, "id"), first);
    // An absent note_id or start_offset only matches rows where it is null.
    auto on_note = create(u, R"({"question":"同一问","note_id":5})");
    auto at_offset = create(u, R"({"question":"同一问","note_id":5,"start_offset":3})");
    // Three open rows now share one text: without note or offset, with note 5 only, and with note
    // 5 and offset 3.
    EXPECT_NE(on_note, first);
    EXPECT_NE(at_offset, on_note);
    // Repeating the most specific request finds the row with offset 3, not the one that has only
    // the note.
    EXPECT_EQ(json_int(q_send("POST", "/api/questions", u, R"({"question":"同一问","note_id":5,"start_offset":3})").body,
                       "id"),
              at_offset);
    // Another user's identical question is no duplicate.
    auto other = notes_app().user("q_dup_other");
    EXPECT_NE(create(other, R"({"question":"同一问"})"), first);
    // Once resolved, the same question may be raised again.
    ASSERT_EQ(q_send("PATCH", "/api/questions/" + id_text(first), u, R"({"status":"resolved"})").status, 200);
    // The guard looks at open questions only, so the resolved row no longer blocks a new one.
    auto fresh = q_send("POST", "/api/questions", u, R"({"question":"同一问"})");
    EXPECT_EQ(fresh.body.rfind("{\"created\":true,", 0), 0u);
    // The four rows are first, on_note, at_offset and fresh. The repeated requests added none, and
    // the other user's row is not counted.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_questions WHERE user_id = " + uid(u)), 4);
}

TEST(QuestionCreate, ConcurrentDoubleClickMakesOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_race");
    // Eight copies of one request, with note_id and start_offset both given, so the match does not
    // depend on how nulls compare.
    std::vector<std::function<TestResponse()>> calls(8, [&] {
        return q_send("POST", "/api/questions", u, R"({"question":"连点","note_id":7,"start_offset":12})");
    });
    auto answers = q_send_together(calls);
    int created = 0;
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 201) << a.body;
        // rfind with position 0 tests only the start of the string, so this counts the answers
        // that report a new row.
        if (a.body.rfind("{\"created\":true,", 0) == 0) ++created;
    }
    // The other seven requests also succeed, but they must return the row that the first one made.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_questions WHERE user_id = " + uid(u)), 1);
}

// The rule: the current title of the user's own note wins, even if the note is in the trash. If
// the note belongs to someone else or has an empty title, the title sent with the question is
// shown, and without one the answer is null.
TEST(QuestionCreate, NoteTitleRule) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_title");
    auto other = notes_app().user("q_title_other");
    auto& db = test_db();
    auto own = db.insert_note({.user_id = u.id, .title = "当前书名"});
    auto foreign = db.insert_note({.user_id = other.id, .title = "别人的书"});
    // A deletion time marks the note as trashed; its title is still shown.
    auto trashed = db.insert_note({.user_id = u.id, .title = "回收站的书", .deleted_at = "2024-05-01 10:00:00"});
    auto untitled = db.insert_note({.user_id = u.id, .title = ""});
    // "stored" is a piece of JSON with its own leading comma, appended to the request; left empty,
    // it omits note_title altogether.
    struct Case {
        std::int64_t note_id;
        std::string stored;
        std::string shown;
    } cases[] = {
        {own, R"(,"note_title":"旧名")", R"("note_title":"当前书名")"},
        {foreign, R"(,"note_title":"记下的名")", R"("note_title":"记下的名")"},
        {foreign, "", R"("note_title":null)"},
        {trashed, "", R"("note_title":"回收站的书")"},
        {untitled, R"(,"note_title":"记下的名")", R"("note_title":"记下的名")"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter makes each question text different. The foreign note appears in two cases,
        // and with equal text the duplicate guard would return the first question for the second.
        auto body = "{\"question\":\"标题 " + std::to_string(n++) + "\",\"note_id\":" + id_text(c.note_id) + c.stored + "}";
        auto res = q_send("POST", "/api/questions", u, body);
        EXPECT_NE(res.body.find(c.shown), std::string::npos) << res.body;
        // Read again because the detail route has to apply the same title rule as the answer to
        // the creation.
        auto detail = q_send("GET", "/api/questions/" + id_text(json_int(res.body, "id")), u);
        EXPECT_NE(detail.body.find(c.shown), std::string::npos) << detail.body;
    }
    // Another user's note is stored as given.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_questions WHERE user_id = " + uid(u) +
                      " AND note_id = " + id_text(foreign)),
              2);
}

TEST(QuestionStatus, ChangesAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_status");
    auto id = create(u, R"({"question":"状态"})");
    auto path = "/api/questions/" + id_text(id);
    // The rows run in order against one question, so each accepted status is the starting point of
    // the next. Case and surrounding blanks are ignored, but the length is taken first: 13 spaces
    // and "open" make 17, over the limit of 16, while the padded "resolved" has 13 and passes.
    struct Case {
        std::string status;
        int code;
        std::string expect;
    } cases[] = {
        {"RESOLVED", 200, R"("status":"resolved")"},
        {" open\u3000", 200, R"("resolved_at":null)"},
        {"  resolved   ", 200, R"("status":"resolved")"},
        {repeat(" ", 13) + "open", 422, R"({"detail":"status 不能超过 16 字符"})"},
        {"closed", 422, R"({"detail":"status 只能是 open/resolved"})"},
        {"", 422, R"({"detail":"status 只能是 open/resolved"})"},
    };
    for (const auto& c : cases) {
        auto res = q_send("PATCH", path, u, "{\"status\":\"" + c.status + "\"}");
        EXPECT_EQ(res.status, c.code) << c.status;
        EXPECT_NE(res.body.find(c.expect), std::string::npos) << res.body;
    }
    // The third row left the question resolved, and the three refusals after it must not change
    // that. MySQL prints the IS NOT NULL test as 1.
    EXPECT_EQ(sql_text("SELECT CONCAT(status, '|', resolved_at IS NOT NULL) FROM reading_questions WHERE id = " +
                       id_text(id)),
              "resolved|1");
    // Reopening has to clear the time set when the question was resolved.
    auto reopened = q_send("PATCH", path, u, R"({"status":"open"})");
    EXPECT_NE(reopened.body.find(R"("resolved_at":null)"), std::string::npos);
    EXPECT_NE(reopened.body.find(R"("steps":[])"), std::string::npos);
    // Another user's question, a missing one, a bad id.
    auto other = notes_app().user("q_status_other");
    // Another user's question gets the wording used for one that does not exist.
    EXPECT_EQ(q_send("PATCH", path, other, R"({"status":"open"})").body, R"({"detail":"疑问不存在"})");
    EXPECT_EQ(q_send("GET", path, other).status, 404);
    // The id is parsed before any lookup, so the answer is plain text with 400 and not the usual
    // 404.
    auto bad = q_send("GET", "/api/questions/abc", u);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

TEST(QuestionDelete, TwiceAndRollbackOnFailure) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_delete");
    auto id = create(u, R"({"question":"删我"})");
    auto path = "/api/questions/" + id_text(id);
    // Gives the question a step, so that the deletion has dependent rows to remove.
    ASSERT_EQ(q_send("POST", path + "/steps", u, R"({"content":"一步"})").status, 201);
    auto gone = q_send("DELETE", path, u);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"message":"已删除"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_question_steps WHERE question_id = " + id_text(id)), 0);
    EXPECT_EQ(q_send("DELETE", path, u).body, R"({"detail":"疑问不存在"})");

    // A failure of the second deletion keeps the steps as well.
    auto kept = create(u, R"({"question":"删不掉"})");
    ASSERT_EQ(q_send("POST", "/api/questions/" + id_text(kept) + "/steps", u, R"({"content":"留下"})").status, 201);
    // A connection of its own, kept for both creating and dropping the trigger.
    auto conn = test_db().run(test_db().pool().acquire());
    // Fires only for this one question text, so deletions of other questions still work while the
    // trigger exists.
    test_db().run(conn.execute_script(
        "CREATE TRIGGER question_delete_fails BEFORE DELETE ON reading_questions FOR EACH ROW "
        "BEGIN IF OLD.question = '删不掉' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'; END IF; END"));
    auto failed = q_send("DELETE", "/api/questions/" + id_text(kept), u);
    // Dropped straight after the request and before the checks, because a trigger belongs to the
    // database and would outlast this test.
    test_db().run(conn.execute_script("DROP TRIGGER question_delete_fails"));
    EXPECT_EQ(failed.status, 500);
    // The trigger's own message, "forced", must not reach the client.
    EXPECT_EQ(failed.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    // The step survives although only the question's deletion was made to fail, which shows that
    // both deletions share one transaction.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_question_steps WHERE question_id = " + id_text(kept)), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_questions WHERE id = " + id_text(kept)), 1);
}

TEST(QuestionSteps, RulesAndStoredValues) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_steps");
    auto id = create(u, R"({"question":"步骤"})");
    auto steps = "/api/questions/" + id_text(id) + "/steps";
    // As with questions, lengths count the untrimmed text: "  thought  " has 11 characters against
    // a limit of 8, though the bare word has 7, and 4000 characters plus a space make 4001.
    struct Refusal {
        std::string body;
        std::string detail;
    } refusals[] = {
        {R"({"kind":"  thought  ","content":"x"})", "kind 不能超过 8 字符"},
        {R"({"kind":"note","content":"x"})", "kind 只能是 thought/answer"},
        {R"({"content":")" + repeat("字", 4000) + R"( "})", "内容 不能超过 4000 字符"},
        {R"({"content":" \u3000 "})", "内容不能为空"},
        {R"({"content":"x","ev_quote":")" + repeat("q", 501) + R"("})", "ev_quote 不能超过 500 字符"},
        {R"({"content":"x","ev_prefix":")" + repeat("p", 121) + R"("})", "ev_prefix 不能超过 120 字符"},
        {R"({"content":"x","ev_suffix":")" + repeat("s", 121) + R"("})", "ev_suffix 不能超过 120 字符"},
        {R"({"content":"x","ev_page":-1})", "ev_page 需在 0~100000 之间"},
        {R"({"content":"x","ev_page":100001})", "ev_page 需在 0~100000 之间"},
        {R"({"content":"x","ev_offset":-1})", "ev_offset 不能为负"},
        {R"({"content":"x","ev_offset":2147483648})", "ev_offset 不能超过 2147483647"},
    };
    for (const auto& r : refusals) {
        auto res = q_send("POST", steps, u, r.body);
        EXPECT_EQ(res.status, 422) << r.detail;
        EXPECT_EQ(res.body, "{\"detail\":\"" + r.detail + "\"}");
    }
    // An explicit null is refused, whereas leaving kind out gives a thought, as the next request
    // shows.
    EXPECT_EQ(q_send("POST", steps, u, R"({"kind":null,"content":"x"})").status, 422);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_question_steps WHERE question_id = " + id_text(id)), 0);

    // Zero is valid for both page and offset, and the quote contains only blanks.
    auto thought = q_send("POST", steps, u,
                          R"({"content":" 也许 ","ev_note_id":424242,"ev_page":0,"ev_quote":" \t ","ev_offset":0})");
    ASSERT_EQ(thought.status, 201) << thought.body;
    auto sid = json_int(thought.body, "id");
    auto at = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM reading_question_steps WHERE id = " +
                       id_text(sid));
    // The zeros stay zeros, the blank quote becomes null, and the note id is kept as sent.
    EXPECT_EQ(thought.body, "{\"content\":\"也许\",\"created_at\":\"" + at +
                                "\",\"ev_note_id\":424242,\"ev_offset\":0,\"ev_page\":0,\"ev_prefix\":null,"
                                "\"ev_quote\":null,\"ev_suffix\":null,\"id\":" +
                                id_text(sid) + ",\"kind\":\"thought\"}");
    // The detail: the question's members, its steps between step_count and suffix.
    EXPECT_EQ(q_send("GET", "/api/questions/" + id_text(id), u).body,
              "{\"card_due\":null,\"chapter\":null,\"created_at\":\"" + created_at(id) +
                  "\",\"export_note_id\":null,\"id\":" + id_text(id) +
                  ",\"note_id\":null,\"note_title\":null,\"page\":null,\"prefix\":null,\"question\":\"步骤\","
                  "\"quote\":null,\"resolved_at\":null,\"sentence\":null,\"start_offset\":null,\"status\":\"open\","
                  "\"step_count\":1,\"steps\":[" +
                  thought.body + "],\"suffix\":null}");
    // Both values sit exactly on their limits: " ANSWER " has 8 characters including its spaces,
    // and the content has 4000. The kind is stored in lower case.
    auto answer = q_send("POST", steps, u, R"({"kind":" ANSWER ","content":")" + repeat("答", 4000) + R"("})");
    ASSERT_EQ(answer.status, 201);
    EXPECT_NE(answer.body.find(R"("kind":"answer")"), std::string::npos);
    // An answer step leaves the question open; a resolved question takes steps.
    EXPECT_EQ(sql_text("SELECT status FROM reading_questions WHERE id = " + id_text(id)), "open");
    ASSERT_EQ(q_send("PATCH", "/api/questions/" + id_text(id), u, R"({"status":"resolved"})").status, 200);
    EXPECT_EQ(q_send("POST", steps, u, R"({"content":"再想"})").status, 201);

    // Equal times come in id order; the detail counts its steps.
    sql_exec("UPDATE reading_question_steps SET created_at = '2024-05-06 21:14:00' WHERE question_id = " + id_text(id));
    // The first step loses its time after all three were made equal. MySQL sorts nulls first in
    // ascending order, so this step must lead the list, and the other two can be told apart only
    // by id.
    sql_exec("UPDATE reading_question_steps SET created_at = NULL WHERE id = " + id_text(sid));
    auto detail = q_send("GET", "/api/questions/" + id_text(id), u);
    EXPECT_NE(detail.body.find("\"step_count\":3,\"steps\":[{\"content\":\"也许\",\"created_at\":null,"), std::string::npos)
        << detail.body;
    // Comparing positions in the text is enough to prove the order, as each of the two markers
    // occurs in one step only.
    auto p_answer = detail.body.find("\"kind\":\"answer\"");
    auto p_again = detail.body.find("再想");
    EXPECT_LT(p_answer, p_again);

    // Another user's question: the body is checked first, then 404.
    auto other = notes_app().user("q_steps_other");
    EXPECT_EQ(q_send("POST", steps, other, R"({"content":" "})").body, R"({"detail":"内容不能为空"})");
    // With a valid body the request gets as far as the ownership check.
    EXPECT_EQ(q_send("POST", steps, other, R"({"content":"x"})").body, R"({"detail":"疑问不存在"})");
}

}  // namespace
}  // namespace pagelark::test
