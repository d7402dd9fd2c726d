/*
 * Exercises the owner's share requests and the public share view against the test database,
 * comparing the JSON answers with the stored rows. Helpers create notes and shares through the
 * routes, and direct SQL then produces states that are slow or awkward to reach by request, such
 * as an expired share or a snapshot with missing fields. The share token ties the steps together,
 * since it both selects the row to inspect and opens the public view. Steps within a test build on
 * what earlier ones stored, so they can't be reordered freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/sharing_app.hpp"

namespace pagelark::test {
namespace {

std::string share_path(std::int64_t note_id) { return "/api/notes/" + id_text(note_id) + "/share"; }

// expr is placed in the query as SQL, so callers can wrap a column in COALESCE to make NULL
// visible, or in CAST to read a number as text.
std::string share_col(const std::string& token, const std::string& expr) {
    return sql_text("SELECT " + expr + " FROM note_shares WHERE token = '" + token + "'");
}

// Formats the stored time the way the JSON answers do. Expectations therefore compare with the
// database's own value and need no clock in the test.
std::string fmt_time(const std::string& token, const std::string& col) {
    return share_col(token, "DATE_FORMAT(" + col + ", '%Y-%m-%dT%H:%i:%s')");
}

TEST(ShareRecords, CreateAnswersTheRecordAndKeepsAnExistingShare) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("share_create");
    auto other = app.user("share_other");
    auto note = s_note(u, "标题");

    // No authorization header is set, so the request is refused before the note matters.
    TestRequest anon("POST", share_path(note));
    EXPECT_EQ(call(sharing_routes(), anon.build()).status, 401);
    EXPECT_EQ(s_send("POST", share_path(note), other).body, R"({"detail":"笔记未找到"})");
    // A note in the trash can't be shared, even by its owner, and is answered like an unknown one.
    auto trashed = test_db().insert_note({.user_id = u.id, .deleted_at = std::string("2024-01-01 00:00:00")});
    EXPECT_EQ(s_send("POST", share_path(trashed), u).status, 404);
    // An id that is not a number is a bad request, not a missing note.
    EXPECT_EQ(s_send("POST", "/api/notes/x/share", u).status, 400);

    // Not JSON: created without pictures.
    TestRequest plain("POST", share_path(note));
    plain.header("authorization", "Bearer " + u.token).body("{\"prerendered\":", "text/plain");
    auto res = call(sharing_routes(), plain.build());
    ASSERT_EQ(res.status, 201) << res.body;
    auto token = json_str(res.body, "token");
    EXPECT_EQ(token.size(), 16u);
    // This answer is shorter than the one PATCH gives: it has no like_count, view_count, shared or
    // snapshot_stale.
    EXPECT_EQ(res.body, R"({"activity_reward":null,"category":"essay","created_at":")" + fmt_time(token, "created_at") +
                            R"(","expires_at":null,"is_public":false,"save_count":0,"snapshot_at":null,"token":")" +
                            token + R"(","use_snapshot":false})");
    // The marker tells a real NULL from an empty string or an empty object.
    EXPECT_EQ(share_col(token, "COALESCE(prerendered, '<null>')"), "<null>");

    // A second POST keeps the settings and only adds pictures.
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"is_public":true,"category":"tutorial","expires_days":5})").status,
              200);
    // The extra key x and the spaces around the drawing are there to show that pictures are tidied
    // before they are stored.
    auto again = s_send("POST", share_path(note), u,
                        R"({"prerendered":{"d1":{"lang":"flowchart","svg":"  <svg/> ","x":1}}})");
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(json_str(again.body, "token"), token);
    EXPECT_NE(again.body.find(R"("category":"tutorial")"), std::string::npos);
    EXPECT_NE(again.body.find(R"("is_public":true)"), std::string::npos);
    // Only lang and svg survive, and the svg text is trimmed.
    EXPECT_EQ(share_col(token, "prerendered"), R"({"d1":{"lang":"flowchart","svg":"<svg/>"}})");
    // A list instead of an object is accepted but ignored, so the pictures stored before must
    // still be there.
    EXPECT_EQ(s_send("POST", share_path(note), u, R"({"prerendered":[1]})").status, 201);
    EXPECT_EQ(share_col(token, "prerendered"), R"({"d1":{"lang":"flowchart","svg":"<svg/>"}})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_shares WHERE note_id = " + id_text(note)), 1);
}

TEST(ShareRecords, ParallelFirstSharesMakeOneRecord) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("share_race");
    auto note = s_note(u, "并发");
    // Six first shares of one note are sent together. A request that finds the share already made
    // by another must still answer 201, and only one row may remain.
    std::vector<std::function<TestResponse()>> calls(6, [&] { return s_send("POST", share_path(note), u); });
    auto answers = s_together(calls);
    for (const auto& a : answers) EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_shares WHERE note_id = " + id_text(note)), 1);
}

TEST(ShareRecords, SettingsRefusalsAndEffects) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("share_settings");
    auto note = s_note(u, "设置");
    // PATCH changes an existing share and never creates one.
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"is_public":true})").body, R"({"detail":"该笔记尚未分享"})");
    auto token = s_share(u, note);
    const std::string none =
        R"({"detail":"至少提供 is_public、category、expires_days、use_snapshot、refresh_snapshot 或 prerendered 之一"})";
    // A null field counts as not given, so it gets the same answer as an empty object. Categories
    // are matched with their case, and an empty one is refused rather than replaced by a default.
    // The two day counts sit just outside the range at either end, 3651 and -1.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 400, none},
        {R"({"is_public":null})", 400, none},
        {R"({"category":"Essay"})", 400, R"({"detail":"未知的内容分类"})"},
        {R"({"category":""})", 400, R"({"detail":"未知的内容分类"})"},
        {R"({"expires_days":3651})", 400, R"({"detail":"有效期需在 0~3650 天之间（0 表示长期有效）"})"},
        {R"({"expires_days":-1})", 400, R"({"detail":"有效期需在 0~3650 天之间（0 表示长期有效）"})"},
    };
    for (const auto& c : cases) {
        auto res = s_send("PATCH", share_path(note), u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.answer) << c.body;
    }
    // A wrong type, like the repeated key below, fails as 422, while a well-typed value out of
    // range gets 400 above.
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"is_public":"yes"})").status, 422);
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"is_public":true,"is_public":false})").status, 422);
    auto other = app.user("share_settings_other");
    EXPECT_EQ(s_send("PATCH", share_path(note), other, R"({"is_public":true})").body, R"({"detail":"笔记未找到"})");

    // False still counts as a given field, so this is accepted although it asks for nothing. The
    // same holds for the empty picture object on the next line.
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"refresh_snapshot":false})").status, 200);
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"prerendered":{}})").status, 200);
    auto res = s_send("PATCH", share_path(note), u, R"({"expires_days":3650,"category":"tutorial","is_public":true})");
    ASSERT_EQ(res.status, 200);
    // DATEDIFF looks at the dates only, so the seconds between the request and this query don't
    // lower the result. 3650 is the largest value allowed.
    EXPECT_EQ(share_col(token, "CAST(DATEDIFF(expires_at, NOW()) AS CHAR)"), "3650");
    EXPECT_EQ(res.body, R"({"activity_reward":null,"category":"tutorial","created_at":")" +
                            fmt_time(token, "created_at") + R"(","expires_at":")" + fmt_time(token, "expires_at") +
                            R"(","is_public":true,"like_count":0,"save_count":0,"shared":true,"snapshot_at":null,)"
                            R"("snapshot_stale":false,"token":")" +
                            token + R"(","use_snapshot":false,"view_count":0})");
    // Zero removes the expiry, storing NULL rather than a date of today.
    res = s_send("PATCH", share_path(note), u, R"({"expires_days":0})");
    EXPECT_NE(res.body.find(R"("expires_at":null)"), std::string::npos);
    EXPECT_EQ(share_col(token, "COALESCE(expires_at, '<null>')"), "<null>");
}

TEST(ShareRecords, SnapshotsAreTakenDroppedAndMarkedStale) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("share_snap");
    std::string long_title(250, 't');
    // The title is longer than a snapshot keeps, and content and tags are NULL, so taking the
    // snapshot has to handle both cases.
    auto note = test_db().insert_note({.user_id = u.id, .title = long_title, .content = std::nullopt, .tags = std::nullopt});
    auto token = s_share(u, note);
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"use_snapshot":true})").status, 200);
    // The title is cut from 250 to 200 characters, and the NULL fields are stored as empty text.
    // CONCAT gives NULL if any part is NULL, so this exact answer also proves that none is.
    EXPECT_EQ(share_col(token, "CONCAT(CHAR_LENGTH(snapshot_title), '|', snapshot_tags, '|', snapshot_content)"),
              "200||");
    // A later edit makes the snapshot stale; the live share never is.
    sql_exec("UPDATE notes SET content = 'new', updated_at = NOW() + INTERVAL 1 SECOND WHERE id = " + id_text(note));
    // The added second puts updated_at past snapshot_at even when both steps run within the same
    // second.
    EXPECT_NE(s_send("GET", share_path(note), u).body.find(R"("snapshot_stale":true)"), std::string::npos);
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"refresh_snapshot":true})").status, 200);
    EXPECT_EQ(share_col(token, "snapshot_content"), "new");
    // Turning the snapshot off wins over a refresh in the same request: the frozen text and its
    // time are cleared, not renewed.
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"use_snapshot":false,"refresh_snapshot":true})").status, 200);
    EXPECT_EQ(share_col(token, "CONCAT(use_snapshot, COALESCE(snapshot_content, '<null>'), COALESCE(snapshot_at, '-'))"),
              "0<null>-");
    EXPECT_NE(s_send("GET", share_path(note), u).body.find(R"("snapshot_stale":false)"), std::string::npos);
    // With snapshots off, a refresh is accepted but stores nothing.
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"refresh_snapshot":true})").status, 200);
    EXPECT_EQ(share_col(token, "COALESCE(snapshot_content, '<null>')"), "<null>");
}

TEST(ShareRecords, TopicRewardIsPaidOncePerActivity) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("share_reward");
    // The activity runs from yesterday to tomorrow, so it is open during the test. Its reward is
    // 0, yet 20 points are paid below: zero falls back to that amount.
    sql_exec("INSERT INTO topic_activities (title, tag, reward_points, published, starts_at, ends_at) VALUES "
             "('随笔周', '随笔', 0, 1, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY)");
    auto activity = sql_int("SELECT MAX(id) FROM topic_activities");
    auto untagged = s_note(u, "无标签");
    s_share(u, untagged);
    EXPECT_NE(s_send("PATCH", share_path(untagged), u, R"({"is_public":true})").body.find(R"("activity_reward":null)"),
              std::string::npos);
    // Eight other tags come first, so the activity's tag is the ninth and no longer counts.
    auto ninth = s_note(u, "第九", "x", "a b c d e f g h 随笔");
    s_share(u, ninth);
    EXPECT_NE(s_send("PATCH", share_path(ninth), u, R"({"is_public":true})").body.find(R"("activity_reward":null)"),
              std::string::npos);

    // Tags may be separated by commas as well as by the spaces used above.
    auto note = s_note(u, "读书", "x", "读书,随笔");
    auto token = s_share(u, note);
    // The reward comes from making the share public; creating it was not enough.
    auto res = s_send("PATCH", share_path(note), u, R"({"is_public":true})");
    EXPECT_NE(res.body.find(R"("activity_reward":{"activity_id":)" + id_text(activity) +
                            R"(,"reward_points":20,"title":"随笔周"})"),
              std::string::npos)
        << res.body;
    EXPECT_EQ(sql_int("SELECT points FROM users WHERE id = " + id_text(u.id)), 20);
    // The reason carries the activity's id, which ties the ledger entry to that one activity.
    EXPECT_EQ(sql_text("SELECT CONCAT(amount, '|', reason, '|', note) FROM point_logs WHERE user_id = " + id_text(u.id)),
              "20|activity:" + id_text(activity) + "|话题活动「随笔周」参与奖励");
    EXPECT_EQ(sql_text("SELECT CONCAT(`type`, '|', title, '|', body, '|', link, '|', points) FROM notifications WHERE "
                       "user_id = " + id_text(u.id)),
              "activity_reward|话题活动「随笔周」参与成功|带话题标签的公开分享已收录，奖励已入账|plaza:share:" + token +
                  "|20");
    // Publishing again pays nothing, and the ledger still holds one row at the end. A second
    // payment would show up in both places.
    EXPECT_NE(s_send("PATCH", share_path(note), u, R"({"is_public":true})").body.find(R"("activity_reward":null)"),
              std::string::npos);
    EXPECT_EQ(s_send("PATCH", share_path(note), u, R"({"is_public":false})").body.find("activity_id"), std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE user_id = " + id_text(u.id)), 1);
}

TEST(ShareRecords, GetAndDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("share_del");
    auto liker = app.user("share_del_liker");
    auto note = s_note(u, "删除");
    // For GET an unshared note is a normal state with its own answer, while DELETE reports it as
    // an error.
    EXPECT_EQ(s_send("GET", share_path(note), u).body, R"({"shared":false})");
    EXPECT_EQ(s_send("DELETE", share_path(note), u).body, R"({"detail":"该笔记尚未分享"})");
    auto token = s_public(u, note);
    // The like gives the share a dependent row, so the delete has something to clean up.
    ASSERT_EQ(s_send("POST", "/api/plaza/" + token + "/like", liker).status, 200);
    auto res = s_send("DELETE", share_path(note), u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"message":"已取消分享"})");
    // The liker was created for this test and liked only this share, so counting by user is enough
    // to show that its likes went with it.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_share_likes WHERE user_id = " + id_text(liker.id)), 0);
    EXPECT_EQ(s_anon("GET", "/api/shares/" + token, "10.1.0.1").body, R"({"detail":"分享链接不存在或已被取消"})");
    // Deleting twice is not treated as success: the second call finds no share.
    EXPECT_EQ(s_send("DELETE", share_path(note), u).status, 404);
}

TEST(SharePublicView, ShowsLiveOrSnapshotAndCountsViews) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("share_view", std::string("分享者"));
    auto note = s_note(u, "活的", "![a](/uploads/users/7/notes/a.png)\n/uploads/users/9/attachments/b.pdf ", "t1 t2");
    auto token = s_share(u, note);  // private, still readable by link
    auto v = "/api/shares/" + token;
    auto res = s_anon("GET", v, "10.2.0.1");
    ASSERT_EQ(res.status, 200) << res.body;
    // Both upload links get the share's token as a via parameter, and the space at the end of the
    // stored text is gone. The count is already 1 because the view being answered is included.
    EXPECT_EQ(res.body, R"({"content":"![a](/uploads/users/7/notes/a.png?via=)" + token +
                            R"()\n/uploads/users/9/attachments/b.pdf?via=)" + token + R"(","created_at":")" +
                            fmt_time(token, "created_at") +
                            R"(","prerendered":null,"sharer":"分享者","tags":"t1 t2","title":"活的","token":")" +
                            token + R"(","view_count":1})");
    // A preview reads the same page without raising the count, which stays at 1. With
    // preview=false the next request counts as usual and gives 2.
    EXPECT_NE(s_anon("GET", v + "?preview=true", "10.2.0.1").body.find(R"("view_count":1})"), std::string::npos);
    EXPECT_NE(s_anon("GET", v + "?preview=false", "10.2.0.1").body.find(R"("view_count":2})"), std::string::npos);
    EXPECT_EQ(share_col(token, "CAST(view_count AS CHAR)"), "2");
    // Only true and false are shown to work here; another word is refused instead of being read as
    // either.
    EXPECT_EQ(s_anon("GET", v + "?preview=yes", "10.2.0.1").status, 400);

    // Snapshot on but not taken: live; taken with a NULL title: live title.
    sql_exec("UPDATE note_shares SET use_snapshot = 1 WHERE token = '" + token + "'");
    EXPECT_NE(s_anon("GET", v, "10.2.0.1").body.find(R"("title":"活的")"), std::string::npos);
    sql_exec("UPDATE note_shares SET snapshot_content = '冻结', snapshot_tags = NULL, snapshot_at = '2024-01-02 03:04:05' "
             "WHERE token = '" + token + "'");
    res = s_anon("GET", v, "10.2.0.1");
    // created_at now carries the time of the snapshot, not that of the share. The NULL tags fall
    // back to the live note, just as the title does.
    EXPECT_NE(res.body.find(R"({"content":"冻结","created_at":"2024-01-02T03:04:05")"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"("tags":"t1 t2","title":"活的")"), std::string::npos);

    // Stored pictures are cleaned again on the way out.
    sql_exec("UPDATE note_shares SET prerendered = '{\"a\":{\"lang\":\"gantt\",\"svg\":\"<svg><script/><g/></svg>\"}}' "
             "WHERE token = '" + token + "'");
    // The row was written by SQL, past any cleaning done on saving, so the missing script element
    // is the work of the read.
    EXPECT_NE(s_anon("GET", v, "10.2.0.1").body.find(R"("prerendered":{"a":{"lang":"gantt","svg":"<svg><g/></svg>"}})"),
              std::string::npos);

    sql_exec("DELETE FROM users WHERE id = " + id_text(u.id));
    // The share outlives its author's user row, and a general name stands in for the sharer.
    EXPECT_NE(s_anon("GET", v, "10.2.0.1").body.find(R"("sharer":"用户")"), std::string::npos);
}

TEST(SharePublicView, RefusalsAndTheAddressLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("share_view_refuse");
    auto note = s_note(u, "过期");
    auto token = s_share(u, note);
    sql_exec("UPDATE note_shares SET expires_at = NOW() - INTERVAL 1 SECOND WHERE token = '" + token + "'");
    // One second past the expiry is enough to close the link, with a message of its own.
    EXPECT_EQ(s_anon("GET", "/api/shares/" + token, "10.3.0.1").body,
              R"({"detail":"分享链接已超过有效期，作者可重新设置后再分享"})");
    // The owner still sees and renews it.
    EXPECT_EQ(s_send("GET", share_path(note), u).status, 200);
    // Renewing sets a new expiry on the same share, so the old link works again.
    ASSERT_EQ(s_send("PATCH", share_path(note), u, R"({"expires_days":7})").status, 200);
    EXPECT_EQ(s_anon("GET", "/api/shares/" + token, "10.3.0.1").status, 200);
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    // Trashing the note closes the link although the share itself is still valid, and the reader
    // is told a different reason.
    EXPECT_EQ(s_anon("GET", "/api/shares/" + token, "10.3.0.1").body, R"({"detail":"原笔记已被删除或仍在回收站中"})");

    // Unknown tokens and previews use up the allowance too: 60 requests pass and the 61st is
    // limited. This address is used nowhere else in these tests, so the count starts from zero.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(s_anon("GET", "/api/shares/nothing?preview=true", "10.3.0.2").status, 404);
    auto limited = s_anon("GET", "/api/shares/nothing", "10.3.0.2");
    EXPECT_EQ(limited.status, 429);
    // Only the start of the message is compared, which leaves the rest free to vary.
    EXPECT_EQ(limited.body.find(R"({"detail":"操作过于频繁，请 )"), 0u) << limited.body;
    // The limit is kept for each address, so a different one still gets the ordinary 404.
    EXPECT_EQ(s_anon("GET", "/api/shares/nothing", "10.3.0.3").status, 404);
}

}  // namespace
}  // namespace pagelark::test
