/*
 * Sends check, apply, list and undo requests for a per-user word dictionary and compares whole
 * response bodies, then reads the tables with SQL to confirm what was stored. A test adds terms
 * and notes for its own user, applies note/term pairs, and finds the result in the note text, in
 * note_versions and in the operation journal that undo later reads. Counts are filtered by user or
 * note id, so tests sharing one database and one app do not disturb one another as long as their
 * user names differ. The later tests cover simultaneous requests, pruning and open collaboration
 * rooms.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/collab/collab_hub.hpp"
#include "support/writing_dict_app.hpp"

namespace pagelark::test {
namespace {

// Goes straight to the table, so creating a note leaves no version rows or journal entries behind.
// The tests that count those rows depend on starting from zero.
std::int64_t note(const NotesApp::User& u, const std::string& content, const std::string& title = "T") {
    return test_db().insert_note({.user_id = u.id, .title = title, .content = content, .category = std::nullopt});
}

std::string content(std::int64_t id) { return sql_text("SELECT content FROM notes WHERE id = " + id_text(id)); }

std::string item(std::int64_t n, std::int64_t t) {
    return R"({"note_id":)" + id_text(n) + R"(,"term_id":)" + id_text(t) + "}";
}
// Joins ready-made JSON objects with commas, putting none before the first. The order of the list
// is the order in the request, which several tests vary on purpose.
std::string items(const std::vector<std::string>& list) {
    std::string s = R"({"items":[)";
    for (std::size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
    return s + "]}";
}

TEST(WritingDictCheck, AnswersAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_check");
    auto js = add_term(u, R"({"term":"JavaScript","alternatives":["javascript","JS"]})");
    auto off = add_term(u, R"({"term":"关闭","enabled":false})");
    // Three spellings meet here: "javascript" and the bare "js" are hits, "JavaScript" is already
    // the preferred form and is not reported, and the JS in backticks is counted as protected.
    // That gives a total of 2 and a protectedCount of 1.
    auto n = note(u, "javascript is JavaScript\n`JS` js", "笔记");
    sql_exec("UPDATE notes SET category = '技术' WHERE id = " + id_text(n));
    // A trashed note with a matching text; the expected "scanned":1 shows that it is not visited.
    auto trashed = test_db().insert_note({.user_id = u.id, .content = "js", .deleted_at = "2024-01-01 00:00:00"});
    // Reported lines are 2 and 3 although the matches sit on the first and second line of the
    // content, while columns count from 1: in "`JS` js" the bare js starts at column 6. The before
    // and after texts come without the spaces next to the match. The "from" value is the text as
    // found, js, not the configured alternative JS.
    const std::string entry =
        R"({"terms":[{"id":)" + id_text(js) +
        R"(,"term":"JavaScript","alternatives":["javascript","JS"],"note":"","ignoredNotes":[],"notes":[{"noteId":)" +
        id_text(n) +
        R"(,"title":"笔记","category":"技术","ignored":false,"count":2,"hits":[)"
        R"({"line":2,"col":1,"before":"","match":"javascript","after":"is JavaScript","from":"javascript","to":"JavaScript"},)"
        R"({"line":3,"col":6,"before":"`JS`","match":"js","after":"","from":"js","to":"JavaScript"}]}],)"
        R"("total":2,"ignoredTotal":0,"protectedCount":1,"truncated":false}],"scanned":1,"skipped":[]})";
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/check", u, "{}").body, entry);
    // A note id sent as a string is accepted. The user has a single live note, so scope "note"
    // must give the same body as the default scope, including the scanned count.
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/check", u, R"({"scope":"note","note_id":")" + id_text(n) + "\"}").body, entry);
    // Filtered in memory: disabled and unknown ids select nothing.
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/check", u, R"({"term_ids":[)" + id_text(off) + ",999999]}").body,
              R"({"terms":[],"scanned":1,"skipped":[]})");
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/check", u, R"({"term_ids":[)" + id_text(js) + "]}").body, entry);

    // Different mistakes get different statuses: a missing note id is a 409, a trashed note is a
    // 404 just like an unknown one, and wrong values or a non-object body are 422. The scope is
    // case-sensitive, so NOTE is refused.
    struct Refusal {
        std::string body, want;
    } refusals[] = {
        {R"({"scope":"note"})", R"(409 {"detail":"scope=note 需提供 noteId"})"},
        {R"({"scope":"note","note_id":)" + id_text(trashed) + "}", R"(404 {"detail":"笔记未找到"})"},
        {R"({"scope":"NOTE"})", R"(422 {"detail":"scope 必须是 note/all"})"},
        {R"({"note_id":0})", R"(422 {"detail":"note_id 需不小于 1"})"},
        {"[]", R"(422 {"detail":"请求体必须是 JSON 对象"})"},
    };
    for (const auto& c : refusals) EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/check", u, c.body)), c.want) << c.body;
    auto other = notes_app().user("wd_check_other");
    // Someone else's note gets the same answer as a missing one, so the reply does not reveal that
    // the id exists.
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/check", other, R"({"scope":"note","note_id":)" + id_text(n) + "}")),
              R"(404 {"detail":"笔记未找到"})");
}

TEST(WritingDictCheck, ScopeAllVisitsEveryNoteOnceNewestFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_pages");
    add_term(u, R"({"term":"JavaScript"})");
    std::vector<std::int64_t> ids;
    // Pages of 50: equal times, distinct times and NULL times across the page edges.
    for (int i = 0; i < 130; ++i) {
        auto id = note(u, "javascript", "n" + std::to_string(i));
        // Notes 0 to 59 share one time, 60 to 109 spread over seven days (2 + i % 7 gives 2 to 8,
        // so the leading zero in the date stays valid), and the last 20 have no time. A page
        // cursor that compared times alone would lose or repeat notes inside the equal and NULL
        // groups.
        std::string at = i < 60 ? "'2024-05-01 10:00:00'" : i < 110 ? "'2024-05-0" + std::to_string(2 + i % 7) + " 10:00:00'" : "NULL";
        sql_exec("UPDATE notes SET updated_at = " + at + " WHERE id = " + id_text(id));
        ids.push_back(id);
    }
    // At 2,000,001 characters this note is listed under "skipped" instead of being searched, yet
    // it still counts as scanned: 130 + 1 = 131. Its 2030 date puts it first in the newest-first
    // order, so the skip happens before the other notes are handled.
    auto big = note(u, std::string(2'000'001, 'x'), "big");
    sql_exec("UPDATE notes SET updated_at = '2030-01-01 00:00:00' WHERE id = " + id_text(big));
    auto r = wd_send("POST", "/api/writing-dict/check", u, "{}");
    ASSERT_EQ(r.status, 200);
    auto v = parse_json(r.body);
    EXPECT_EQ(v.at("scanned").as_int64(), 131);
    EXPECT_EQ(json::write_sorted(v.at("skipped")), R"([{"noteId":)" + id_text(big) + R"(,"title":"big"}])");
    const auto& notes = v.at("terms").at(0).at("notes").as_array();
    EXPECT_EQ(v.at("terms").at(0).at("total").as_int64(), 130);
    std::vector<std::int64_t> seen;
    for (const auto& e : notes) seen.push_back(e.at("noteId").as_int64());
    // The database's own ordering is the reference, with id breaking ties and NULL times last.
    // Comparing the two joined lists catches a missing note, a repeated note and a wrong order at
    // once.
    auto want = sql_text("SELECT GROUP_CONCAT(id ORDER BY updated_at DESC, id DESC) FROM notes WHERE user_id = " +
                         id_text(u.id) + " AND id != " + id_text(big));
    std::string got;
    for (auto id : seen) got += (got.empty() ? "" : ",") + id_text(id);
    EXPECT_EQ(got, want);
}

TEST(WritingDictApply, ApplyListUndo) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_apply");
    auto js = add_term(u, R"({"term":"JavaScript","alternatives":["js"]})");
    auto db = add_term(u, R"({"term":"数据库","alternatives":["数据"]})");
    auto n = note(u, "js and javascript, 数据 `js`", "标题");
    // With a stored count of 1 in place, the check after the apply can tell that the old value did
    // not survive the change of text.
    sql_exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (" + id_text(n) + ", " + id_text(u.id) + ", 1)");
    // The js pair is sent twice, but the response holds one result for it. Pairs on the same note
    // work on each other's output: js changes two places first, then the database term changes one
    // in the new text. The total is 2 + 1 = 3, and notesChanged is 2 because it counts note/term
    // results, not distinct notes.
    auto r = wd_send("POST", "/api/writing-dict/apply", u, items({item(n, js), item(n, db), item(n, js)}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto op = sql_int("SELECT MAX(id) FROM writing_dict_operations WHERE user_id = " + id_text(u.id));
    EXPECT_EQ(r.body, R"({"operationId":)" + id_text(op) + R"(,"results":[{"noteId":)" + id_text(n) + R"(,"termId":)" +
                          id_text(js) + R"(,"replaced":2},{"noteId":)" + id_text(n) + R"(,"termId":)" + id_text(db) +
                          R"(,"replaced":1}],"replacedTotal":3,"notesChanged":2})");
    EXPECT_EQ(content(n), "JavaScript and JavaScript, 数据库 `js`");
    // A version holds the text from before its step. Two terms therefore leave two "edit"
    // versions, the original and the text between the two replacements, while the final text is
    // found in the note alone.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT(reason, ':', content) ORDER BY id SEPARATOR '|') FROM note_versions WHERE note_id = " +
                       id_text(n)),
              "edit:js and javascript, 数据 `js`|edit:JavaScript and JavaScript, 数据 `js`");
    // The journal keeps the text before and after for each item. The first item's after equals the
    // second item's before, and undo relies on this chain to step back to the original.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT_WS(',', note_title, term, replaced, before_content, after_content) ORDER BY id SEPARATOR '|') "
                       "FROM writing_dict_operations_items WHERE operation_id = " + id_text(op)),
              "标题,JavaScript,2,js and javascript, 数据 `js`,JavaScript and JavaScript, 数据 `js`|"
              "标题,数据库,1,JavaScript and JavaScript, 数据 `js`,JavaScript and JavaScript, 数据库 `js`");
    EXPECT_NE(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(n)), 1);

    auto listed = wd_send("GET", "/api/writing-dict/operations", u).body;
    // The creation time comes from the running clock, so it is masked. The pattern needs a quoted
    // value and names createdAt alone, which leaves "undoneAt":null to be compared as it is.
    EXPECT_EQ(std::regex_replace(listed, std::regex(R"re("createdAt":"[^"]+")re"), "\"createdAt\":\"T\""),
              R"({"operations":[{"id":)" + id_text(op) + R"(,"status":"done","notesChanged":2,"replacedTotal":3,)"
              R"("createdAt":"T","undoneAt":null,"items":[{"noteId":)" + id_text(n) +
                  R"(,"noteTitle":"标题","term":"JavaScript","replaced":2},{"noteId":)" + id_text(n) +
                  R"(,"noteTitle":"标题","term":"数据库","replaced":1}]}]})");

    // An edit after the apply is overwritten; its text stays in the "restore" version.
    sql_exec("UPDATE notes SET content = 'edited later' WHERE id = " + id_text(n));
    // Pinned after the apply, so the fixed time affects the undo alone. Midnight UTC on 1 June is
    // stored as 08:00:00, because the stamps are written at +08:00.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 6 / 1});
    // Spaces around the id in the path are tolerated. Both items are restored, so "restored" is 2
    // for a single note.
    auto undo = wd_send("POST", "/api/writing-dict/operations/ " + id_text(op) + " /undo", u);
    EXPECT_EQ(undo.body, R"({"operationId":)" + id_text(op) + R"(,"restored":2,"skipped":0})");
    EXPECT_EQ(content(n), "js and javascript, 数据 `js`");
    // The order of these versions shows that undo runs through the items backwards. Restoring the
    // second item saves "edited later" and writes the in-between text; restoring the first then
    // saves that in-between text and writes the original. Going forwards would leave the note at
    // the in-between text.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT(reason, ':', content) ORDER BY id SEPARATOR '|') FROM note_versions WHERE note_id = " +
                       id_text(n) + " AND reason = 'restore'"),
              "restore:edited later|restore:JavaScript and JavaScript, 数据 `js`");
    EXPECT_EQ(sql_text("SELECT CONCAT(status, ' ', undone_at) FROM writing_dict_operations WHERE id = " + id_text(op)),
              "undone 2024-06-01 08:00:00");
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/operations/" + id_text(op) + "/undo", u)),
              R"(409 {"detail":"该操作已撤销过"})");
    auto other = notes_app().user("wd_apply_other");
    struct Refusal {
        std::string path, want;
    } refusals[] = {
        {"/api/writing-dict/operations/abc/undo", R"(422 {"detail":"operation_id 必须是整数"})"},
        {"/api/writing-dict/operations/0/undo", R"(404 {"detail":"操作记录不存在"})"},
    };
    // The id 0 is a valid integer that matches no record, hence 404 where abc gives 422.
    for (const auto& c : refusals) EXPECT_EQ(status_body(wd_send("POST", c.path, u)), c.want);
    // The operation is already undone, yet another user gets 404 and not 409: ownership is settled
    // before the status is looked at.
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/operations/" + id_text(op) + "/undo", other)),
              R"(404 {"detail":"操作记录不存在"})");
}

TEST(WritingDictApply, SkipsRefusalsAndRollback) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_skip");
    auto other = notes_app().user("wd_skip_other");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    // Disabled, but its alternative would not match the test notes anyway; the pair with it below
    // must be skipped and not refused, since the term does belong to the caller.
    auto off = add_term(u, R"({"term":"Go","alternatives":["golang"],"enabled":false})");
    auto foreign_a = add_term(other, R"({"term":"a"})");
    auto foreign_b = add_term(other, R"({"term":"b"})");
    auto plain = note(u, "javascript");
    auto exact = note(u, "JavaScript");
    auto trashed = test_db().insert_note({.user_id = u.id, .content = "javascript", .deleted_at = "2024-01-01 00:00:00"});
    auto theirs = note(other, "javascript");
    auto ignored = note(u, "javascript");
    wd_send("POST", "/api/writing-dict/terms/" + id_text(js) + "/ignore", u, R"({"note_id":)" + id_text(ignored) + "}");

    // The smallest id that is not the caller's is named.
    auto lo = std::min(foreign_a, foreign_b);
    // foreign_b is sent before foreign_a, so naming the smaller id cannot come from the request
    // order. One foreign term refuses the whole request, and the valid pair at the front leaves no
    // trace.
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/apply", u, items({item(plain, js), item(plain, foreign_b), item(plain, foreign_a)}))),
              R"(404 {"detail":"词条不存在：)" + id_text(lo) + R"("})");
    EXPECT_EQ(content(plain), "javascript");

    // Everything skipped: nothing recorded.
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/apply", u,
                   items({item(exact, js), item(trashed, js), item(theirs, js), item(ignored, js), item(plain, off),
                          item(999999999, js)}))
                  .body,
              R"({"operationId":null,"results":[],"replacedTotal":0,"notesChanged":0})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations WHERE user_id = " + id_text(u.id)), 0);

    // An e-book later in the request rolls back the earlier notes too.
    auto book = test_db().insert_note(
        {.user_id = u.id, .content = "javascript", .properties = R"({"ebook":{"format":"epub"}})"});
    // The ordinary note has the smaller id and also comes first in the request, so its change may
    // already be made when the e-book is reached. The checks below on content, versions and
    // operations confirm that nothing of it is kept.
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/apply", u, items({item(plain, js), item(book, js)}))),
              R"(409 {"detail":"电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"})");
    // Properties that are valid JSON but not an object end in a 500. That failure has to roll back
    // the whole request in the same way as the 409 above.
    auto broken = test_db().insert_note({.user_id = u.id, .content = "javascript", .properties = "[1]"});
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/apply", u, items({item(plain, js), item(broken, js)})).status, 500);
    EXPECT_EQ(content(plain), "javascript");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(plain)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations WHERE user_id = " + id_text(u.id)), 0);

    // Undo: a trashed note is written back, a deleted one and an e-book are skipped.
    auto a = note(u, "javascript");
    auto b = note(u, "javascript");
    auto c = note(u, "javascript");
    auto r = wd_send("POST", "/api/writing-dict/apply", u, items({item(a, js), item(b, js), item(c, js)}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto op = parse_json(r.body).at("operationId").as_int64();
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(a));
    sql_exec("DELETE FROM notes WHERE id = " + id_text(b));
    // The value under "ebook" is a plain number here, so the presence of the key is enough for
    // undo to skip the note. It keeps its replaced text, as the last check shows.
    sql_exec(R"(UPDATE notes SET properties = '{"ebook":1}' WHERE id = )" + id_text(c));
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/operations/" + id_text(op) + "/undo", u).body,
              R"({"operationId":)" + id_text(op) + R"(,"restored":1,"skipped":2})");
    EXPECT_EQ(content(a), "javascript");
    EXPECT_EQ(content(c), "JavaScript");
}

TEST(WritingDictApply, JournalKeepsTwentyOperations) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_prune");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    auto n = note(u, "");
    std::vector<std::int64_t> ops;
    for (int i = 0; i < 21; ++i) {
        // Without this reset the second round would find the preferred form already in place and
        // record no operation, so operationId would be null and the count would never pass 20.
        sql_exec("UPDATE notes SET content = 'javascript' WHERE id = " + id_text(n));
        auto r = wd_send("POST", "/api/writing-dict/apply", u, items({item(n, js)}));
        ASSERT_EQ(r.status, 200) << r.body;
        ops.push_back(parse_json(r.body).at("operationId").as_int64());
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations WHERE user_id = " + id_text(u.id)), 20);
    // The 21st apply pushes out the oldest operation, and its item rows have to go with it;
    // otherwise the items table would hold 21 rows for this user.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations WHERE id = " + id_text(ops[0])), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations_items WHERE operation_id = " + id_text(ops[0])), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations_items WHERE user_id = " + id_text(u.id)), 20);
    auto listed = parse_json(wd_send("GET", "/api/writing-dict/operations", u).body).at("operations").as_array();
    // Twenty operations are kept but the list returns ten, newest first: indexes 20 down to 11 of
    // the 21 created.
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[0].at("id").as_int64(), ops[20]);
    EXPECT_EQ(listed[9].at("id").as_int64(), ops[11]);
}

TEST(WritingDictApply, ConcurrentUndosRestoreOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_undo_race");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    auto n = note(u, "javascript");
    auto r = wd_send("POST", "/api/writing-dict/apply", u, items({item(n, js)}));
    auto op = parse_json(r.body).at("operationId").as_int64();
    // Six copies of one request race for the same operation. The status has to be checked and
    // changed as one step, or two undos could both see it as open and each add a "restore"
    // version.
    std::vector<std::function<TestResponse()>> calls(
        6, [&] { return wd_send("POST", "/api/writing-dict/operations/" + id_text(op) + "/undo", u); });
    int ok = 0;
    for (const auto& res : w_together(calls)) {
        if (res.status == 200) ++ok;
        else EXPECT_EQ(status_body(res), R"(409 {"detail":"该操作已撤销过"})");
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(n) + " AND reason = 'restore'"), 1);
    EXPECT_EQ(content(n), "javascript");
}

TEST(WritingDictApply, CrossedAppliesDoNotDeadlock) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_crossed");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    auto a = note(u, "javascript");
    auto b = note(u, "javascript");
    std::vector<std::function<TestResponse()>> calls;
    for (int i = 0; i < 8; ++i) {
        // Odd calls send a then b, even calls b then a. If notes were locked in request order, two
        // calls could each hold the note the other waits for; all eight must answer 200.
        auto body = i % 2 ? items({item(a, js), item(b, js)}) : items({item(b, js), item(a, js)});
        // The body is copied into the callable because it is local to one loop round, while the
        // user is taken by reference and outlives the calls.
        calls.push_back([&, body] { return wd_send("POST", "/api/writing-dict/apply", u, body); });
    }
    for (const auto& r : w_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    // The first apply to get through changes both notes. The other seven then find nothing to
    // replace, which is a success without a journal row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict_operations WHERE user_id = " + id_text(u.id)), 1);
    EXPECT_EQ(content(a), "JavaScript");
    EXPECT_EQ(content(b), "JavaScript");
}

TEST(WritingDictApply, VersionRetention) {
    PAGELARK_REQUIRE_TEST_DB();
    // 08:00 at +08:00 on 2024-03-10.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 10});
    auto u = notes_app().user("wd_versions");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    auto n = note(u, "javascript");
    std::string values;
    for (int i = 0; i < 40; ++i) {
        // Five versions are months old and 35 are from an hour before the pinned time. The apply
        // adds one, making 41, and 30 may stay: the five old ones go, along with six of the recent
        // ones.
        std::string at = i < 5 ? "2023-08-23 09:00:00" : "2024-03-10 07:00:00";
        values += std::string(values.empty() ? "" : ",") + "(" + id_text(n) + ", " + id_text(u.id) + ", 'T', 'v" +
                  std::to_string(i) + "', 'edit', '" + at + "')";
    }
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES " + values);
    ASSERT_EQ(wd_send("POST", "/api/writing-dict/apply", u, items({item(n, js)})).status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(n)), 30);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id_text(n) + " AND created_at < '2024-01-01'"), 0);
    // The newest row is the apply's own version, so pruning must not remove it. It carries the
    // text from before the replacement and the pinned time.
    EXPECT_EQ(sql_text("SELECT CONCAT(content, ' ', created_at) FROM note_versions WHERE note_id = " + id_text(n) +
                       " ORDER BY id DESC LIMIT 1"),
              "javascript 2024-03-10 08:00:00");
}

TEST(WritingDictApply, OpenRoomFollowsTheSavedText) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("wd_room");
    auto js = add_term(u, R"({"term":"JavaScript"})");
    // The fenced block carries docId "d", the same id the room is opened with, so the room belongs
    // to a document that lies inside this note's text.
    auto n = note(u, "javascript\n```flowchart\n{\"docId\":\"d\",\"a\":1}\n```\n");
    auto room = test_db().run(services::open_note_doc_room(*app.process().collab_hub, app.process().pool, NoteId{n},
                                                           std::string("d"), std::nullopt));
    ASSERT_TRUE(room);
    {
        // Puts the room into a state of unsaved changes with no known stored text. The room's
        // mutex guards both fields, and the block releases it before the request that has to
        // update them.
        std::lock_guard lock(room->mutex);
        room->dirty = true;
        room->stored_fingerprint.clear();
    }
    ASSERT_EQ(wd_send("POST", "/api/writing-dict/apply", u, items({item(n, js)})).status, 200);
    {
        std::lock_guard lock(room->mutex);
        // A clean flag and a filled fingerprint show that the apply brought the open room in line
        // with the saved note. A room left dirty could later write its older state over the
        // replacement.
        EXPECT_FALSE(room->dirty);
        EXPECT_FALSE(room->stored_fingerprint.empty());
    }
    // The hub belongs to the app shared by the tests, so the room is dropped here and does not
    // stay open after this one.
    services::forget_note_rooms(*app.process().collab_hub, NoteId{n});
}

}  // namespace
}  // namespace pagelark::test
