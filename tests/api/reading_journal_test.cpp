/*
 * Drives the reading endpoints for session wrap-ups, per-note plans and highlighted quotes, and
 * compares many answers byte for byte with hand-built JSON. A typical test makes a user and a
 * note, sends requests through the app that reading_app() hands back, then queries the tables to
 * see what was really stored. Where a test needs chosen timestamps or many rows, it writes them by
 * SQL before asking the API. Since bodies are compared as text, expected objects must list their
 * members in alphabetical order. The concurrency tests hand a vector of callables to
 * q_send_together and then count rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/notes_batch_app.hpp"
#include "support/questions_app.hpp"
#include "support/reading_app.hpp"

namespace pagelark::test {
namespace {

ReadingApp& app() { return reading_app(); }

// The message is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string detail(const std::string& message) { return R"({"detail":")" + message + "\"}"; }

// ---- wrap-ups ----

TestResponse post_wrapup(const ReadingApp::User& u, std::int64_t note, const std::string& body) {
    // The note travels in the query string; a note_id inside the body is a different thing and
    // does not choose the note.
    return app().send("POST", "/api/reading/wrapups?note_id=" + id_text(note), u, body);
}

// Expected body of a wrap-up that carries little more than its key. The last parameter is raw JSON
// for chapter, so a caller passes null as is and would have to add the quotes for a string itself.
std::string wrapup_json(std::int64_t id, const std::string& created, const std::string& key, const std::string& rest) {
    return R"({"chapter":)" + rest + R"(,"client_day":null,"created_at":")" + created + R"(","id":)" + id_text(id) +
           R"(,"minutes":null,"next_intent":null,"page":null,"percent":null,"session_key":")" + key +
           R"(","takeaway":null,"total":null,"tz":null})";
}

TEST(ReadingWrapups, ResendsOverwriteTheSessionRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id), other_note = reading_note(u.id);
    // One request covers several normalizations. The key and chapter lose their outer spaces, and
    // a blank next_intent becomes null. Page 0 must come back as 0, not null. 2024-13-01 fits the
    // ten-character limit but has no such month, so client_day turns into null instead of a
    // refusal. The note_id of 999 in the body is ignored.
    auto first = post_wrapup(u, note,
                             R"({"session_key":"  abcdefgh  ","page":0,"total":320,"percent":100,"chapter":" 第三章 ",)"
                             R"("takeaway":"好","next_intent":"   ","minutes":1440,"client_day":"2024-13-01",)"
                             R"("tz":"UTC+8","note_id":999})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto id = json_int(first.body, "id");
    // The creation time cannot be known beforehand, so it is read from the row in the same format
    // the API prints. It is reused below to show that a resend keeps the original created_at.
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM reading_wrapups WHERE id = " +
                            id_text(id));
    EXPECT_EQ(first.body, R"({"chapter":"第三章","client_day":null,"created_at":")" + created + R"(","id":)" +
                              id_text(id) +
                              R"(,"minutes":1440,"next_intent":null,"page":0,"percent":100,"session_key":"abcdefgh",)"
                              R"("takeaway":"好","total":320,"tz":"UTC+8"})");
    EXPECT_EQ(first.header("cache-control"), std::nullopt);

    // The bare key reaches the same row; a member left out becomes NULL; the wrap-up moves.
    auto again = post_wrapup(u, other_note, R"({"session_key":"abcdefgh"})");
    EXPECT_EQ(again.body, wrapup_json(id, created, "abcdefgh", "null"));
    // Checks the columns themselves: the note was reassigned, and chapter and total, both set by
    // the first send, are now NULL. This proves a full overwrite and not a merge with the earlier
    // values.
    EXPECT_EQ(sql_text("SELECT CONCAT(note_id, '|', IFNULL(chapter, '-'), '|', IFNULL(total, '-')) FROM "
                       "reading_wrapups WHERE id = " +
                       id_text(id)),
              id_text(other_note) + "|-|-");
    // The row moved and was not copied, so the first note must list nothing.
    EXPECT_EQ(app().send("GET", "/api/reading/wrapups?note_id=" + id_text(note), u).body, "[]");
    EXPECT_EQ(app().send("GET", "/api/reading/wrapups?note_id=" + id_text(other_note), u).body,
              "[" + wrapup_json(id, created, "abcdefgh", "null") + "]");

    // Keys compare exactly; another user's equal key is a row of its own.
    auto upper = post_wrapup(u, note, R"({"session_key":"ABCDEFGH"})");
    EXPECT_NE(json_int(upper.body, "id"), id);
    auto someone = app().user();
    auto theirs = post_wrapup(someone, reading_note(someone.id), R"({"session_key":"abcdefgh"})");
    EXPECT_NE(json_int(theirs.body, "id"), id);
    // There is no user filter here, so the count also tests how the column compares text. If case
    // were ignored, ABCDEFGH would match as well and the result would be 3.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_wrapups WHERE session_key = 'abcdefgh'"), 2);
}

TEST(ReadingWrapups, RefusalsInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    auto theirs = reading_note(app().user().id);
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string detail;
    };
    const std::string q = "/api/reading/wrapups?note_id=" + id_text(note);
    // The first body would also fail on its one-character key, so its answer shows that the
    // missing query note_id is reported first. Seven letters sit just under the minimum of 8.
    // Eight spaces are long enough raw but empty once trimmed, which has its own message. A
    // negative page and one above 2147483647 are worded differently too. The last body is valid,
    // so only the ownership of the note can refuse it, and that reads as not found.
    for (const Case& c : std::vector<Case>{
             {"/api/reading/wrapups", R"({"session_key":"x","note_id":1})", 422, "note_id 必填"},
             {q, R"({"session_key":"abcdefg"})", 422, "session_key 长度需在 8~64 之间"},
             {q, R"({"session_key":"        "})", 422, "session_key 不能为空"},
             {q, R"({"session_key":"abcdefgh","page":-1})", 422, "page / total 不能为负"},
             {q, R"({"session_key":"abcdefgh","page":2147483648})", 422, "page / total 需在 0~2147483647 之间"},
             {q, R"({"session_key":"abcdefgh","percent":101})", 422, "percent 需在 0~100 之间"},
             {q, R"({"session_key":"abcdefgh","minutes":-1})", 422, "minutes 需在 0~1440 之间"},
             {q, R"({"session_key":"abcdefgh","client_day":"2024-01-011"})", 422, "client_day 不能超过 10 字符"},
             {"/api/reading/wrapups?note_id=" + id_text(theirs), R"({"session_key":"abcdefgh"})", 404, "笔记未找到"},
         }) {
        auto res = app().send("POST", c.target, u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, detail(c.detail)) << c.body;
    }
    // Checked after the loop so that one count covers the whole table of refusals: none may leave
    // a row behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_wrapups WHERE user_id = " + id_text(u.id)), 0);
    EXPECT_EQ(app().send_body("POST", q, u, "{}", "text/plain").status, 415);
    // A fractional page and a missing session_key are both 422; only the status is checked for
    // these.
    EXPECT_EQ(app().send("POST", q, u, R"({"session_key":"abcdefgh","page":1.5})").status, 422);
    EXPECT_EQ(app().send("POST", q, u, R"({"page":1})").status, 422);

    for (auto [query, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "note_id 必填"}, {"&limit=0", "limit 需在 1~50 之间"}, {"&limit=51", "limit 需在 1~50 之间"}}) {
        // An empty query stands for the case without note_id and sends only limit=5, so the limit
        // cannot be the cause of the refusal. The other cases append to a valid note_id, for
        // example note_id=7&limit=51.
        auto target = "/api/reading/wrapups?" + (query.empty() ? "limit=5" : "note_id=" + id_text(note) + query);
        auto res = app().send("GET", target, u);
        EXPECT_EQ(res.status, 422) << target;
        EXPECT_EQ(res.body, detail(message)) << target;
    }
}

TEST(ReadingWrapups, ListOrderAndLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // Keys run from session-100 to session-111. The constant three-digit ending is what the keys
    // lambda below relies on.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(post_wrapup(u, note, R"({"session_key":"session-)" + std::to_string(100 + i) + "\"}").status, 200);
    // Giving the rows the same time leaves the id as the only tie-breaker. Moving session-103 a
    // month later then shows that time counts before id.
    sql_exec("UPDATE reading_wrapups SET created_at = '2024-01-01 00:00:00' WHERE user_id = " + id_text(u.id));
    sql_exec("UPDATE reading_wrapups SET created_at = '2024-02-01 00:00:00' WHERE session_key = 'session-103'");
    // Reduces a body to the number of each key in listed order. It skips the 8 characters of
    // "session-" and takes 3 digits plus a space, so one row adds 4 characters. The member name
    // session_key has an underscore and does not match.
    auto keys = [](const std::string& body) {
        std::string out;
        for (auto at = body.find("session-"); at != std::string::npos; at = body.find("session-", at + 1))
            out += body.substr(at + 8, 3) + " ";
        return out;
    };
    auto base = "/api/reading/wrapups?note_id=" + id_text(note);
    // Twelve rows exist but ten come back, so the default limit is 10. 103 leads by time, the rest
    // fall by id, and 101 and 100 drop off the end.
    EXPECT_EQ(keys(app().send("GET", base, u).body), "103 111 110 109 108 107 106 105 104 102 ");
    EXPECT_EQ(keys(app().send("GET", base + "&limit=2", u).body), "103 111 ");
    EXPECT_EQ(keys(app().send("GET", base + "&limit=50", u).body).size(), 12u * 4);
    // Deleted notes still list; someone else's list is empty.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    EXPECT_EQ(keys(app().send("GET", base + "&limit=1", u).body), "103 ");
    EXPECT_EQ(app().send("GET", base, app().user()).body, "[]");
}

TEST(ReadingWrapups, ConcurrentFirstSendsMakeOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // The lambda captures by reference, so u and note must outlive the calls; they do, because the
    // answers are collected inside this test.
    std::vector<std::function<TestResponse()>> calls(
        8, [&] { return post_wrapup(u, note, R"({"session_key":"racing-key","minutes":5})"); });
    std::int64_t id = 0;
    for (const auto& res : q_send_together(calls)) {
        ASSERT_EQ(res.status, 200) << res.body;
        // Zero means no id seen yet. The first answer sets the id and later ones must repeat it,
        // so a sender that lost the race still gets the shared row.
        if (!id) id = json_int(res.body, "id");
        EXPECT_EQ(json_int(res.body, "id"), id);
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_wrapups WHERE user_id = " + id_text(u.id)), 1);
}

// ---- plans ----

std::string plan_path(std::int64_t note) { return "/api/reading/plan/" + id_text(note); }

// An empty argument stands for JSON null, which makes the result with three empty strings the
// answer for a note without a plan. Other text is quoted without escaping.
std::string plan_json(std::int64_t note, const std::string& memo, const std::string& date, const std::string& updated) {
    auto text = [](const std::string& v) { return v.empty() ? std::string("null") : "\"" + v + "\""; };
    return R"({"memo":)" + text(memo) + R"(,"note_id":)" + id_text(note) + R"(,"target_date":)" + text(date) +
           R"(,"updated_at":)" + text(updated) + "}";
}

std::string updated_at(std::int64_t note) {
    return sql_text("SELECT DATE_FORMAT(updated_at, '%Y-%m-%dT%H:%i:%s') FROM reading_plans WHERE note_id = " +
                    id_text(note));
}

TEST(ReadingPlans, WriteReadAndClear) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // A missing plan is answered with an object full of nulls, not with an error.
    EXPECT_EQ(app().send("GET", plan_path(note), u).body, plan_json(note, "", "", ""));

    // The character takes three bytes in UTF-8, so this memo is 900 bytes long. Its acceptance
    // shows that the limit of 300 counts characters, not bytes.
    std::string memo;
    for (int i = 0; i < 300; ++i) memo += "读";
    // The date is sent with outer spaces and single digits; the answer must carry the padded form
    // 2024-05-01.
    auto put = app().send("PUT", plan_path(note), u, R"({"target_date":" 2024-5-1 ","memo":")" + memo + "\"}");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, plan_json(note, memo, "2024-05-01", updated_at(note)));
    EXPECT_EQ(app().send("GET", plan_path(note), u).body, put.body);

    // Only a memo: the date is cleared; a blank memo is stored as NULL.
    // The answer is taken first: the stamp read must follow the write.
    auto memo_only = app().send("PUT", plan_path(note), u, R"({"memo":" 周末读完 "})");
    EXPECT_EQ(memo_only.body, plan_json(note, "周末读完", "", updated_at(note)));
    auto blank = app().send("PUT", plan_path(note), u, R"({"memo":"   ","target_date":null})");
    EXPECT_EQ(blank.body, plan_json(note, "", "", updated_at(note)));
    // Three writes went to this note, and they must have replaced one row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_plans WHERE note_id = " + id_text(note)), 1);
    EXPECT_EQ(app().send("GET", plan_path(note), u).header("cache-control"), std::nullopt);

    // The second round deletes a plan that is already gone and must get the same answer as the
    // first.
    for (int i = 0; i < 2; ++i) {
        auto del = app().send("DELETE", plan_path(note), u);
        EXPECT_EQ(del.status, 200);
        EXPECT_EQ(del.body, R"({"ok":true})");
    }
    EXPECT_EQ(app().send("GET", plan_path(note), u).body, plan_json(note, "", "", ""));
}

TEST(ReadingPlans, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // A stored plan is needed first, so that the final comparison can show the refused writes
    // changed nothing.
    ASSERT_EQ(app().send("PUT", plan_path(note), u, R"({"target_date":"2024-06-01","memo":"旧"})").status, 200);
    auto before = app().send("GET", plan_path(note), u).body;
    // 2024-02-30 has the right shape but is no calendar day. An empty date is refused, although
    // null or a missing member clears it. The memo is one character over the limit.
    for (auto [body, status, message] : std::vector<std::tuple<std::string, int, std::string>>{
             {R"({"target_date":"2024-02-30"})", 422, "target_date 必须是 YYYY-MM-DD"},
             {R"({"target_date":"tomorrow"})", 422, "target_date 必须是 YYYY-MM-DD"},
             {R"({"target_date":""})", 422, "target_date 必须是 YYYY-MM-DD"},
             {R"({"memo":")" + std::string(301, 'm') + "\"}", 422, "memo 不能超过 300 字符"},
         }) {
        auto res = app().send("PUT", plan_path(note), u, body);
        EXPECT_EQ(res.status, status) << body;
        EXPECT_EQ(res.body, detail(message)) << body;
    }
    EXPECT_EQ(app().send("PUT", plan_path(note), u, R"({"memo":1})").status, 422);
    EXPECT_EQ(app().send("PUT", "/api/reading/plan/x", u, "{}").status, 400);
    // A deleted note refuses the write and keeps its plan, which can still be read.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    auto gone = app().send("PUT", plan_path(note), u, R"({"memo":"新"})");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, detail("笔记未找到"));
    // The saved body includes updated_at, so equality also rules out a write that only touched the
    // timestamp.
    EXPECT_EQ(app().send("GET", plan_path(note), u).body, before);
}

TEST(ReadingPlans, ConcurrentFirstPutsMakeOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // With no row yet, the eight writers compete to create it. The losers must still answer 200
    // and not surface a duplicate-key error.
    std::vector<std::function<TestResponse()>> calls(
        8, [&] { return app().send("PUT", plan_path(note), u, R"({"target_date":"2030-01-01"})"); });
    for (const auto& res : q_send_together(calls)) EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_plans WHERE note_id = " + id_text(note)), 1);
}

// ---- quotes ----

std::int64_t add_comment(std::int64_t user, std::int64_t note, const std::string& quote, const std::string& at,
                         const std::string& parent = "NULL", const std::string& kind = "NULL") {
    // The quote, parent and kind arguments go into the statement as SQL, so a caller writes 'a'
    // with its single quotes or the bare word NULL. The time is plain text and is quoted here.
    sql_exec("INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, body, claim_kind, "
             "created_at) VALUES (" +
             id_text(note) + ", " + id_text(user) + ", " + parent + ", 3, " + quote + ", '想法', " + kind + ", '" + at +
             "')");
    // The highest id is the new row only while nothing else inserts comments in between, so this
    // helper belongs in the sequential setup.
    return sql_int("SELECT MAX(id) FROM note_comments");
}

TEST(ReadingQuotes, HighlightsOfLiveNotesNewestFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto other = app().user();
    auto book = reading_note(u.id, "书名"), gone = reading_note(u.id), shared = reading_note(other.id, "他的书");
    // These two rows are the ones expected back. The second sits on a note of another user, which
    // shows that quotes follow the author of the comment and not the owner of the book.
    auto older = add_comment(u.id, book, "'a'", "2024-01-01 00:00:00", "NULL", "'claim'");
    auto newer = add_comment(u.id, shared, "'在别人的书上'", "2024-02-01 00:00:00");
    // Five rows that must be left out: a reply, a blank quote, a NULL quote, one on a deleted
    // note, and one by another user. They are dated after both expected rows, so any that slipped
    // through would come first.
    add_comment(u.id, book, "'回复'", "2024-03-01 00:00:00", id_text(older));
    add_comment(u.id, book, "'   '", "2024-03-01 00:00:00");
    add_comment(u.id, book, "NULL", "2024-03-01 00:00:00");
    add_comment(u.id, gone, "'删了'", "2024-03-01 00:00:00");
    add_comment(other.id, book, "'别人的'", "2024-03-01 00:00:00");
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(gone));

    auto res = app().send("GET", "/api/reading/quotes", u);
    EXPECT_EQ(res.header("cache-control"), "no-store");
    EXPECT_EQ(res.body, R"([{"body":"想法","claim_kind":null,"created_at":"2024-02-01T00:00:00","id":)" + id_text(newer) +
                            R"(,"note_id":)" + id_text(shared) +
                            R"(,"note_title":"他的书","page_index":3,"quote":"在别人的书上"},)"
                            R"({"body":"想法","claim_kind":"claim","created_at":"2024-01-01T00:00:00","id":)" +
                            id_text(older) + R"(,"note_id":)" + id_text(book) +
                            R"(,"note_title":"书名","page_index":3,"quote":"a"}])");
    auto one = app().send("GET", "/api/reading/quotes?note_id=" + id_text(book), u);
    EXPECT_EQ(json_int(one.body, "id"), older);
    EXPECT_EQ(one.body.find(id_text(newer) + ","), std::string::npos);
    EXPECT_EQ(app().send("GET", "/api/reading/quotes?note_id=" + id_text(gone), u).body, "[]");
    // Repeating the query parameter is refused, not settled by taking the first or last value.
    EXPECT_EQ(app().send("GET", "/api/reading/quotes?note_id=1&note_id=2", u).status, 400);
}

TEST(ReadingQuotes, AtMostFiveHundred) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto book = reading_note(u.id);
    // seq_1_to_505 is a MariaDB sequence table that yields the numbers 1 to 505. Each row is one
    // second newer than the one before, so the newest 500 are q6 to q505.
    sql_exec("INSERT INTO note_comments (note_id, user_id, quote, body, created_at) SELECT " + id_text(book) + ", " +
             id_text(u.id) + ", CONCAT('q', seq), '', '2024-01-01' + INTERVAL seq SECOND FROM seq_1_to_505");
    auto body = app().send("GET", "/api/reading/quotes?note_id=" + id_text(book), u).body;
    // Bodies and quotes contain no braces, so one opening brace means one listed row.
    EXPECT_EQ(std::count(body.begin(), body.end(), '{'), 500);
    EXPECT_NE(body.find(R"("quote":"q505"})"), std::string::npos);
    // The closing quote and brace are part of the search text; without them q5 would also match
    // q50 or q505.
    EXPECT_EQ(body.find(R"("quote":"q5"})"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
