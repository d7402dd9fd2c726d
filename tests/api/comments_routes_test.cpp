/*
 * Sends create, list, edit and delete requests for note comments over HTTP and checks three
 * results: the exact JSON answer, the stored row, and the side effects on notifications and the
 * collaboration room. `new_comment` sets up rows for most tests, while `stamp` supplies the times
 * that an expected answer cannot know in advance. Tests build their own users and notes, then
 * change rows directly in SQL for states such as a locked note, a removed collaborator or fixed
 * dates. Within a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "community_fixture.hpp"
#include "services/collab/collab_hub.hpp"

namespace pagelark::test {
namespace {

std::string comments_of(std::int64_t note) { return "/api/notes/" + id_text(note) + "/comments"; }

// Formats a time as the JSON answers do, with a T between date and time. A NULL column gives the
// bare word null. The column name is pasted into the SQL as it is, so pass only a literal column
// name.
std::string stamp(const std::string& column, std::int64_t id) {
    return sql_text("SELECT IFNULL(DATE_FORMAT(" + column + ", '%Y-%m-%dT%H:%i:%s'), 'null') FROM note_comments WHERE id = " +
                    id_text(id));
}

// The id is not taken from the answer but read as the highest one on the note, so nothing else may
// be adding comments to that note at the same time.
std::int64_t new_comment(const NotesApp::User& u, std::int64_t note, const std::string& body) {
    auto r = c_send("POST", comments_of(note), u, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return sql_int("SELECT MAX(id) FROM note_comments WHERE note_id = " + id_text(note));
}

TEST(Comments, CreateAnswersTypedFormAndListsInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cm_owner", std::string("作者"));
    auto collab = app.user("cm_collab");
    auto note = test_db().insert_note({.user_id = owner.id, .title = "读书"});
    add_collaborator(note, collab.id, "comment");

    // 100 characters over what is kept: the expected answer below holds 500.
    std::string quote(600, 'q');
    // The body and tag come back trimmed, but the prefix keeps its leading spaces. An end offset
    // below the start offset is accepted. `note_link` and `resolved` are ignored on creation, so
    // the answer has null and false for them.
    auto r = c_send("POST", comments_of(note), owner,
                    R"({"body":"  <script>alert(\"x\")</script>  ","quote":")" + quote +
                        R"(","prefix":"  前","page_index":3,"start_offset":4,"end_offset":2,"tag":"  question ","note_link":5,"resolved":true})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto id = sql_int("SELECT MAX(id) FROM note_comments WHERE note_id = " + id_text(note));
    auto created = stamp("created_at", id);
    // The answer is compared as one string, so the order of the members is checked along with
    // their values. Both times are the same because a new comment starts with `updated_at` equal
    // to `created_at`.
    std::string top = R"({"id":)" + id_text(id) + R"(,"note_id":)" + id_text(note) + R"(,"user_id":)" +
                      id_text(owner.id) + R"(,"parent_id":null,"page_index":3,"quote":")" + std::string(500, 'q') +
                      R"(","prefix":"  前","suffix":null,"start_offset":4,"end_offset":2,)"
                      R"("body":"<script>alert(\"x\")</script>","resolved":false,"resolved_at":null,"tag":"question",)"
                      R"("claim_kind":null,"note_link":null,"created_at":")" +
                      created + R"(","updated_at":")" + created + R"(","author":"作者"})";
    EXPECT_EQ(r.body, top);
    EXPECT_EQ(std::string(r.header("content-type").value_or("")), "application/json");

    // A reply stores only its body; anchors, tag and a bad page are dropped.
    auto reply = c_send("POST", comments_of(note), collab,
                        R"({"body":"回复","parent_id":)" + id_text(id) +
                            R"(,"page_index":5000,"start_offset":-1,"tag":"bogus","quote":"x"})");
    // On a top-level comment this page, offset or tag would each be refused with 422; on a reply
    // they do not stop the 201.
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto reply_id = sql_int("SELECT MAX(id) FROM note_comments WHERE note_id = " + id_text(note));
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', parent_id, page_index, IFNULL(quote, 'N'), IFNULL(start_offset, 'N'), "
                       "IFNULL(tag, 'N')) FROM note_comments WHERE id = " + id_text(reply_id)),
              id_text(id) + "|0|N|N|N");

    // Same created_at: ascending id; a gone author lists as null.
    sql_exec("UPDATE note_comments SET created_at = '2026-01-01 08:00:00', resolved = 2 WHERE note_id = " +
             id_text(note));
    auto gone = test_db().insert_user({.username = test_db().unique_name("cm_gone")});
    sql_exec("INSERT INTO note_comments (note_id, user_id, page_index, body, resolved, created_at) VALUES (" +
             id_text(note) + ", " + id_text(gone) + ", 0, 'old', 0, '2025-01-01 00:00:00')");
    sql_exec("DELETE FROM users WHERE id = " + id_text(gone));
    auto list = c_send("GET", comments_of(note), collab);
    ASSERT_EQ(list.status, 200);
    auto p_old = list.body.find(R"("body":"old")");
    auto p_top = list.body.find(R"("id":)" + id_text(id) + ",");
    auto p_reply = list.body.find(R"("id":)" + id_text(reply_id) + ",");
    // The 'old' row was inserted last and so has the highest id, but its date is the earliest. Its
    // place at the front shows that the date sorts before the id. The other two share one date, so
    // their ids decide.
    EXPECT_TRUE(p_old < p_top && p_top < p_reply) << list.body;
    // Only the 'old' row can match: its INSERT gave no `updated_at`, and its user was deleted
    // afterwards.
    EXPECT_NE(list.body.find(R"("updated_at":null,"author":null})"), std::string::npos);
    // The UPDATE above stored 2 in `resolved`, so a nonzero value other than 1 must also be
    // written as true.
    EXPECT_NE(list.body.find(R"("resolved":true)"), std::string::npos);
    EXPECT_EQ(list.body.front(), '[');

    auto empty_note = test_db().insert_note({.user_id = owner.id});
    EXPECT_EQ(c_send("GET", comments_of(empty_note), owner).body, "[]");
}

// The list and an edit's answer, every member in its place: anchors, a
// resolved top comment, a reply, null members.
TEST(Comments, ListAndEditAnswerEveryMember) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cl_owner", std::string("主人"));
    auto collab = app.user("cl_collab", std::string("协作"));
    auto note = test_db().insert_note({.user_id = owner.id});
    add_collaborator(note, collab.id, "comment");
    auto top = new_comment(owner, note,
                           R"({"body":"要点\n\"引\"","quote":"q","prefix":"p","suffix":"s","start_offset":0,)"
                           R"("end_offset":12,"page_index":7,"tag":"action","claim_kind":"inference"})");
    auto reply = new_comment(collab, note, R"({"body":"回","parent_id":)" + id_text(top) + "}");
    // Fixed times let the whole list be written out below. `note_link` is set in SQL because
    // creation does not store it.
    sql_exec("UPDATE note_comments SET created_at = '2026-02-03 04:05:06', updated_at = '2026-02-03 04:05:07', "
             "note_link = 42 WHERE id = " + id_text(top));
    sql_exec("UPDATE note_comments SET created_at = '2026-02-03 05:00:00', updated_at = NULL WHERE id = " +
             id_text(reply));
    const std::string top_json =
        R"({"id":)" + id_text(top) + R"(,"note_id":)" + id_text(note) + R"(,"user_id":)" + id_text(owner.id) +
        R"(,"parent_id":null,"page_index":7,"quote":"q","prefix":"p","suffix":"s","start_offset":0,"end_offset":12,)"
        R"("body":"要点\n\"引\"","resolved":false,"resolved_at":null,"tag":"action","claim_kind":"inference",)"
        R"("note_link":42,"created_at":"2026-02-03T04:05:06","updated_at":"2026-02-03T04:05:07","author":"主人"})";
    const std::string reply_json =
        R"({"id":)" + id_text(reply) + R"(,"note_id":)" + id_text(note) + R"(,"user_id":)" + id_text(collab.id) +
        R"(,"parent_id":)" + id_text(top) +
        R"(,"page_index":0,"quote":null,"prefix":null,"suffix":null,"start_offset":null,"end_offset":null,)"
        R"("body":"回","resolved":false,"resolved_at":null,"tag":null,"claim_kind":null,"note_link":null,)"
        R"("created_at":"2026-02-03T05:00:00","updated_at":null,"author":"协作"})";
    // The top comment comes first because its fixed time, 04:05:06, is earlier than the reply's
    // 05:00:00.
    EXPECT_EQ(c_send("GET", comments_of(note), owner).body, "[" + top_json + "," + reply_json + "]");

    auto r = c_send("PATCH", comments_of(note) + "/" + id_text(top), owner, R"({"resolved":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only `resolved`, `resolved_at` and `updated_at` may differ from the list entry. The two
    // times are set by the edit, so they are read back from the row.
    EXPECT_EQ(r.body,
              R"({"id":)" + id_text(top) + R"(,"note_id":)" + id_text(note) + R"(,"user_id":)" + id_text(owner.id) +
                  R"(,"parent_id":null,"page_index":7,"quote":"q","prefix":"p","suffix":"s","start_offset":0,)"
                  R"("end_offset":12,"body":"要点\n\"引\"","resolved":true,"resolved_at":")" +
                  stamp("resolved_at", top) + R"(","tag":"action","claim_kind":"inference","note_link":42,)"
                  R"("created_at":"2026-02-03T04:05:06","updated_at":")" + stamp("updated_at", top) +
                  R"(","author":"主人"})");
}

TEST(Comments, CreationRefusesInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cr_owner");
    auto viewer = app.user("cr_viewer");
    auto commenter = app.user("cr_commenter");
    auto note = test_db().insert_note({.user_id = owner.id});
    auto other = test_db().insert_note({.user_id = owner.id});
    add_collaborator(note, viewer.id, "view");
    add_collaborator(note, commenter.id, "comment");
    auto top = new_comment(owner, note, R"({"body":"顶层"})");
    auto reply = new_comment(owner, note, R"({"body":"回复","parent_id":)" + id_text(top) + "}");
    auto elsewhere = new_comment(owner, other, R"({"body":"别处"})");
    std::string long_body(2001 * 3, '\0');
    long_body.clear();
    // Builds 2001 characters of three bytes each in UTF-8, one more than the limit named in the
    // refusal.
    for (int i = 0; i < 2001; ++i) long_body += "字";

    // Several bodies break two rules at once, and the expected message shows which is checked
    // first: length before page, page before offsets, offsets before tag, tag before `claim_kind`.
    // A quote does not make up for an empty body when `parent_id` is set, because a reply keeps no
    // quote. The viewer is on the note but may not comment, and gets the same 404 as for a note
    // that does not exist.
    struct Case {
        const NotesApp::User* as;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {&viewer, R"({"body":"x"})", 404, R"({"detail":"笔记未找到"})"},
        {&owner, R"({"body":")" + long_body + R"(","page_index":-1})", 422, R"({"detail":"批注内容不能超过 2000 字符"})"},
        {&owner, R"({"body":"   ","quote":"  "})", 422, R"({"detail":"批注内容不能为空"})"},
        {&owner, R"({"body":"","quote":"abc","parent_id":)" + id_text(top) + "}", 422,
         R"({"detail":"批注内容不能为空"})"},
        {&owner, R"({"body":"x","parent_id":)" + id_text(reply) + "}", 404,
         R"({"detail":"回复不能嵌套，请直接回复顶层批注"})"},
        {&owner, R"({"body":"x","parent_id":)" + id_text(elsewhere) + "}", 404, R"({"detail":"批注不存在"})"},
        {&owner, R"({"body":"x","page_index":1000,"start_offset":-1})", 422,
         R"({"detail":"page_index 需在 0~999 之间"})"},
        {&owner, R"({"body":"x","end_offset":-1,"tag":"bad"})", 422,
         R"({"detail":"start_offset/end_offset 不能为负数"})"},
        {&owner, R"({"body":"x","tag":"Question","claim_kind":"facts"})", 422,
         R"({"detail":"tag 仅支持 point / question / action"})"},
        {&owner, R"({"body":"x","claim_kind":"facts"})", 422, R"({"detail":"claim_kind 仅支持 fact / inference"})"},
    };
    // Counted over the whole table, so a refused comment stored under any note would change the
    // number.
    auto before = sql_int("SELECT COUNT(*) FROM note_comments");
    for (const auto& c : cases) {
        auto r = c_send("POST", comments_of(note), *c.as, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_comments"), before);
    EXPECT_EQ(c_send("POST", comments_of(note), owner, R"({"body":null})").status, 422);

    // A highlight without words; the owner of a locked note may comment, a collaborator may not.
    EXPECT_EQ(c_send("POST", comments_of(note), commenter, R"({"body":" ","quote":"abc","page_index":999})").status, 201);
    sql_exec("UPDATE notes SET is_locked = 1 WHERE id = " + id_text(note));
    EXPECT_EQ(c_send("POST", comments_of(note), commenter, R"({"body":"x"})").status, 423);
    EXPECT_EQ(c_send("POST", comments_of(note), owner, R"({"body":"x"})").status, 201);
}

TEST(Comments, NewCommentNotifiesTheNotesPeople) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cn_owner");
    auto a = app.user("cn_a");
    auto b = app.user("cn_b");
    // A title of blanks, so the notifications have to fall back to the untitled name.
    auto note = test_db().insert_note({.user_id = owner.id, .title = "   "});
    add_collaborator(note, a.id, "comment");
    add_collaborator(note, b.id, "edit");
    auto by_a = new_comment(a, note, R"({"body":"问题"})");
    // The two rows are for the owner and b. The writer, a, is not notified of their own comment.
    ASSERT_EQ(wait_count("SELECT COUNT(*) FROM notifications WHERE link = 'note:" + id_text(note) + "'", 2), 2);
    auto owner_row = sql_text("SELECT CONCAT_WS('|', `type`, actor_id, title, body, mentioned, is_read) FROM "
                              "notifications WHERE user_id = " + id_text(owner.id));
    EXPECT_EQ(owner_row, "comment|" + id_text(a.id) + "|在《未命名笔记》里发了批注|问题|0|0");

    // The owner replies: a is told as replied-to, b as collaborator, the owner not at all.
    std::string preview;
    // 90 characters, of which the notification keeps 80. CHAR_LENGTH counts characters, not bytes,
    // so the cut is measured in characters.
    for (int i = 0; i < 90; ++i) preview += "答";
    auto r = c_send("POST", comments_of(note), owner, R"({"body":")" + preview + R"(","parent_id":)" + id_text(by_a) + "}");
    ASSERT_EQ(r.status, 201);
    // The two rows from before plus one each for a and b.
    ASSERT_EQ(wait_count("SELECT COUNT(*) FROM notifications WHERE link = 'note:" + id_text(note) + "'", 4), 4);
    // This is a's only row, since their own comment made none. The person replied to gets the type
    // `comment_reply` and `mentioned` set to 1, where the owner's row above had 0.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', `type`, title, CHAR_LENGTH(body), mentioned) FROM notifications WHERE "
                       "user_id = " + id_text(a.id)),
              "comment_reply|回复了你在《未命名笔记》里的批注|80|1");
    // For b the reply is an ordinary comment, so the same type appears twice.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(`type` ORDER BY id) FROM notifications WHERE user_id = " + id_text(b.id)),
              "comment,comment");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id = " + id_text(owner.id)), 1);
}

TEST(Comments, EditingAppliesEachMemberByItsRule) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("ce_owner");
    auto collab = app.user("ce_collab", std::string("协作者"));
    auto editor = app.user("ce_editor");
    auto note = test_db().insert_note({.user_id = owner.id});
    add_collaborator(note, collab.id, "comment");
    add_collaborator(note, editor.id, "edit");
    auto top = new_comment(collab, note, R"({"body":"原文","quote":"abc","start_offset":1,"tag":"point","page_index":2})");
    auto reply = new_comment(owner, note, R"({"body":"回复","parent_id":)" + id_text(top) + "}");
    auto url = comments_of(note) + "/" + id_text(top);
    // Ten columns in a fixed order, with N for NULL so that CONCAT_WS does not drop a field.
    // `resolved_at` is shown only as N or T because its time varies.
    auto cols = [&](std::int64_t id) {
        return sql_text("SELECT CONCAT_WS('|', body, resolved, IF(resolved_at IS NULL, 'N', 'T'), IFNULL(tag, 'N'), "
                        "IFNULL(claim_kind, 'N'), IFNULL(note_link, 'N'), page_index, IFNULL(quote, 'N'), "
                        "IFNULL(start_offset, 'N'), IFNULL(end_offset, 'N')) FROM note_comments WHERE id = " +
                        id_text(id));
    };
    // The rows run in order on the same comment, so each `after` starts from what the row before
    // left. Some wrong values are ignored with a 200: a null `resolved`, the page "3", the offset
    // 2.5, and 2147483648, one above the signed 32-bit maximum. Others clear the column: -3 turns
    // `note_link` 7 into NULL, and a blank tag or the quote 123 does the same. A blank body passes
    // in the second row, while the quote is still "abc", but is refused once the quote has been
    // cleared.
    struct Case {
        std::string body;
        int status;
        std::string after;  // the stored columns, or the refusal's message
    } cases[] = {
        {"{}", 200, "原文|0|N|point|N|N|2|abc|1|N"},
        {R"({"body":"   "})", 200, "|0|N|point|N|N|2|abc|1|N"},
        {R"({"body":"新","resolved":true,"claim_kind":" fact "})", 200, "新|1|T|point|fact|N|2|abc|1|N"},
        {R"({"resolved":null,"note_link":7,"page_index":"3","start_offset":2.5,"end_offset":2147483648})", 200,
         "新|1|T|point|fact|7|2|abc|1|N"},
        {R"({"resolved":false,"tag":"  ","note_link":-3,"page_index":999,"start_offset":null,"end_offset":9})", 200,
         "新|0|N|N|fact|N|999|abc|N|9"},
        {R"({"quote":123,"claim_kind":null})", 200, "新|0|N|N|N|N|999|N|N|9"},
        {R"({"body":""})", 422, "批注内容不能为空"},
        {R"({"body":5})", 422, "body 必须是字符串"},
        {R"({"resolved":1})", 422, "resolved 必须是布尔值"},
        {R"({"tag":5})", 422, "tag 仅支持 point / question / action 或 null"},
        {R"({"tag":"bad","page_index":5000})", 422, "tag 仅支持 point / question / action"},
        {R"({"claim_kind":[]})", 422, "claim_kind 仅支持 fact / inference 或 null"},
        {R"({"note_link":"12"})", 422, "note_link 必须是正整数或 null"},
        {R"({"note_link":1.5})", 422, "note_link 必须是正整数或 null"},
        {R"({"page_index":-1})", 422, "page_index 需在 0~999 之间"},
        {R"({"start_offset":-1})", 422, "start_offset 不能为负数"},
        {R"({"end_offset":-1})", 422, "end_offset 不能为负数"},
        {"[]", 400, "请求体必须是 JSON 对象"},
    };
    for (const auto& c : cases) {
        auto r = c_send("PATCH", url, owner, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(cols(top), c.after) << c.body;
            // The owner makes the edit, yet the answer still names the comment's writer as author.
            EXPECT_NE(r.body.find(R"(,"author":"协作者"})"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, R"({"detail":")" + c.after + R"("})") << c.body;
        }
    }
    // A reply takes only its body.
    auto rr = c_send("PATCH", comments_of(note) + "/" + id_text(reply), owner,
                     R"({"body":"new","resolved":true,"tag":"point"})");
    EXPECT_EQ(rr.status, 200);
    // `resolved` and `tag` were sent too but left no trace, and the request still answered 200.
    EXPECT_EQ(cols(reply), "new|0|N|N|N|N|0|N|N|N");
    // A reply has no quote, so a blank body would leave nothing in it and is refused.
    EXPECT_EQ(c_send("PATCH", comments_of(note) + "/" + id_text(reply), owner, R"({"body":" "})").body,
              R"({"detail":"批注内容不能为空"})");

    // Not the author nor the owner; a removed collaborator keeps their own comment.
    EXPECT_EQ(c_send("PATCH", url, editor, "{}").body, R"({"detail":"批注不存在"})");
    sql_exec("DELETE FROM note_collaborators WHERE user_id = " + id_text(collab.id));
    sql_exec("UPDATE notes SET is_locked = 1 WHERE id = " + id_text(note));
    // The collaborator is off the note and the note is locked, so neither state may block the
    // writer of the comment.
    EXPECT_EQ(c_send("PATCH", url, collab, R"({"body":"仍可改"})").status, 200);
    EXPECT_EQ(c_send("PATCH", comments_of(note) + "/999999999", owner, "{}").status, 404);
}

TEST(Comments, ConcurrentEditsKeepBothChanges) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cc_owner");
    auto note = test_db().insert_note({.user_id = owner.id});
    // Whether the two requests overlap depends on timing, so the race is tried five times, each on
    // a fresh comment.
    for (int round = 0; round < 5; ++round) {
        auto id = new_comment(owner, note, R"({"body":"原文"})");
        auto url = comments_of(note) + "/" + id_text(id);
        auto out = c_together({[&] { return c_send("PATCH", url, owner, R"({"tag":"action"})"); },
                               [&] { return c_send("PATCH", url, owner, R"({"body":"改过"})"); }});
        EXPECT_EQ(out[0].status, 200);
        EXPECT_EQ(out[1].status, 200);
        // An edit that wrote back every column as it had read it could undo the other one, leaving
        // "原文|action" or "改过|N". Both changes survive only if each edit touches its own columns or
        // waits for the other.
        EXPECT_EQ(sql_text("SELECT CONCAT(body, '|', IFNULL(tag, 'N')) FROM note_comments WHERE id = " + id_text(id)),
                  "改过|action");
    }
}

TEST(Comments, DeletionTakesRepliesAndChecksTheAuthor) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cd_owner");
    auto collab = app.user("cd_collab");
    auto editor = app.user("cd_editor");
    auto note = test_db().insert_note({.user_id = owner.id});
    add_collaborator(note, collab.id, "comment");
    add_collaborator(note, editor.id, "edit");
    auto top = new_comment(collab, note, R"({"body":"顶层"})");
    auto r1 = new_comment(owner, note, R"({"body":"一","parent_id":)" + id_text(top) + "}");
    new_comment(collab, note, R"({"body":"二","parent_id":)" + id_text(top) + "}");
    auto mine = new_comment(collab, note, R"({"body":"我的"})");
    auto del = [&](const NotesApp::User& u, std::int64_t id) {
        return c_send("DELETE", comments_of(note) + "/" + id_text(id), u);
    };
    // As with editing, an edit collaborator who is neither the writer nor the note's owner is told
    // that the comment does not exist.
    EXPECT_EQ(del(editor, top).body, R"({"detail":"批注不存在"})");
    auto reply_gone = del(owner, r1);
    EXPECT_EQ(reply_gone.body, R"({"message":"删除成功"})");
    // Four comments were made and only the reply is gone; its parent, the other reply and `mine`
    // remain.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_comments WHERE note_id = " + id_text(note)), 3);
    EXPECT_EQ(del(owner, top).status, 200);
    // Deleting the top comment also removes its remaining reply, so the count falls from 3 to 1
    // and only `mine` is left.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_comments WHERE note_id = " + id_text(note)), 1);
    EXPECT_EQ(del(owner, top).body, R"({"detail":"批注不存在"})");

    // Removed from the note, which is now locked: still their own to delete.
    sql_exec("DELETE FROM note_collaborators WHERE user_id = " + id_text(collab.id));
    sql_exec("UPDATE notes SET is_locked = 1 WHERE id = " + id_text(note));
    EXPECT_EQ(del(collab, mine).status, 200);
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    // `mine` is already deleted, yet the answer is about the note: a note with `deleted_at` set is
    // refused before the comment is looked up.
    EXPECT_EQ(del(owner, mine).body, R"({"detail":"笔记未找到"})");
}

// The note's room hears each change as {"type","comment"}, the comment as the
// answer writes it (the deleted one without its author).
TEST(Comments, RoomHearsEachChange) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("cm_room", std::string("作者"));
    auto note = test_db().insert_note({.user_id = owner.id, .title = "房间"});
    // The hook can run on a server thread while the test thread waits for its answer, so `heard`
    // is filled under a lock.
    std::mutex m;
    std::vector<std::string> heard;
    // The hook holds references to `m` and `heard`, which live only as long as this test, while
    // the hub belongs to the shared app. It must be taken off before the test returns.
    app.process().collab_hub->set_broadcast_hook([&](std::string_view key, boost::json::object msg) {
        std::lock_guard lock(m);
        heard.push_back(std::string(key) + " " + boost::json::serialize(msg));
    });
    auto created = c_send("POST", comments_of(note), owner, R"({"body":"一"})");
    auto id = sql_int("SELECT MAX(id) FROM note_comments WHERE note_id = " + id_text(note));
    auto edited = c_send("PATCH", comments_of(note) + "/" + id_text(id), owner, R"({"body":"二"})");
    auto removed = c_send("DELETE", comments_of(note) + "/" + id_text(id), owner);
    // Cleared before the first ASSERT, because a failing ASSERT returns at once and would leave
    // the hub with a hook that points at destroyed locals.
    app.process().collab_hub->set_broadcast_hook({});
    ASSERT_EQ(removed.status, 200) << removed.body;
    const std::string room = "note:" + id_text(note) + " ";
    std::string gone = edited.body;
    // The deletion message should be the comment as last edited, with only the author set to null,
    // so the expected text is made from the edit's answer.
    gone.replace(gone.find(R"("author":"作者")"), std::string(R"("author":"作者")").size(), R"("author":null)");
    const std::vector<std::string> want = {
        room + R"({"type":"comment_created","comment":)" + created.body + "}",
        room + R"({"type":"comment_updated","comment":)" + edited.body + "}",
        room + R"({"type":"comment_deleted","comment":)" + gone + "}",
    };
    // Comparing whole vectors also fails on an extra, missing or reordered message. The text
    // comparison works because Boost.JSON objects keep their members in insertion order.
    EXPECT_EQ(heard, want);
}

}  // namespace
}  // namespace pagelark::test
