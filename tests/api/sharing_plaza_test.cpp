/*
 * Exercises the public plaza: feed, tag cloud, rankings, digests, activities, likes, follows and
 * reports. Tests create notes and shares through the shared helpers, then set counters and dates
 * directly in SQL so that the expected order is known. Because the database holds shares from
 * other tests as well, feed queries search for marker words such as feedmk, while the ranking test
 * uses counts large enough to come out on top. Tables without an owner are emptied first.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/sharing_app.hpp"

namespace pagelark::test {
namespace {

std::string uid(const NotesApp::User& u) { return id_text(u.id); }

// The tokens of a plaza answer, in order.
std::vector<std::string> tokens(const std::string& body) {
    // Reduces an answer to its order. The searched text is 9 characters long, so each hit moves on
    // to the start of the value, and the value ends at the next quote. A null token is not
    // matched.
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = body.find("\"token\":\"", at)) != std::string::npos) {
        at += 9;
        out.push_back(body.substr(at, body.find('"', at) - at));
    }
    return out;
}

// The assignments are SQL text, so they can hold expressions such as NOW() - INTERVAL 1 MINUTE as
// well as plain values.
void set_share(const std::string& token, const std::string& assignments) {
    sql_exec("UPDATE note_shares SET " + assignments + " WHERE token = '" + token + "'");
}

TEST(PlazaFeed, FiltersEscapingAndOrders) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto viewer = app.user("plaza_viewer");
    auto sharer = app.user("plaza_sharer", std::string("作者"));
    auto pct = s_public(sharer, s_note(sharer, "feedmk 50% 折扣", "正文 **粗**", "甲, 乙"));
    auto plain = s_public(sharer, s_note(sharer, "feedmk 500 件", "", ""));
    auto under = s_public(sharer, s_note(sharer, "feedmk a_b", "", "abc"));
    // This share and the next two must stay out of the feed: one is not public, one has expired,
    // and one belongs to a deleted note. All three carry the marker, so only those states keep
    // them out.
    auto priv = s_share(sharer, s_note(sharer, "feedmk 私有"));
    auto expired = s_public(sharer, s_note(sharer, "feedmk 过期"));
    set_share(expired, "expires_at = NOW() - INTERVAL 1 MINUTE");
    auto gone_note = s_note(sharer, "feedmk 删除");
    auto gone = s_public(sharer, gone_note);
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(gone_note));
    // Fixed dates give the newest-first order pct, plain, under. The first two have equal likes
    // and views, which tests the tie in the hot order. The empty category must be answered as
    // essay.
    set_share(pct, "created_at = '2024-01-03 00:00:00', like_count = 5, view_count = 1, category = ''");
    set_share(plain, "created_at = '2024-01-02 00:00:00', like_count = 5, view_count = 1, category = 'tutorial'");
    set_share(under, "created_at = '2024-01-01 00:00:00', like_count = 9");

    auto res = s_send("GET", "/api/plaza?q=feedmk", viewer);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(tokens(res.body), (std::vector<std::string>{pct, plain, under}));
    EXPECT_NE(res.body.find(R"(,"page":1,"page_size":20,"total":3})"), std::string::npos);
    // A match at position 0 makes this the first item of the body. It also shows the bold marks
    // removed from the summary and the comma-separated tags trimmed and split.
    EXPECT_EQ(res.body.find(R"({"items":[{"category":"essay","created_at":"2024-01-03T00:00:00","is_featured":false,)"
                            R"("is_following":false,"is_mine":false,"is_template":false,"like_count":5,)"
                            R"("liked_by_me":false,"owner_id":)" +
                            uid(sharer) +
                            R"(,"save_count":0,"sharer":"作者","sharer_avatar":null,"summary":"正文 粗",)"
                            R"("tags":["甲","乙"],"title":"feedmk 50% 折扣","token":")" +
                            pct + R"(","view_count":1})"),
              0u)
        << res.body;
    // Nine likes put under first; pct and plain tie at 5 likes and 1 view, and the newer one
    // leads.
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=feedmk&sort=hot", viewer).body),
              (std::vector<std::string>{under, pct, plain}));
    // The query decodes to a space followed by 50%. The percent sign has to be matched literally:
    // as a wildcard it would also find "feedmk 500 件".
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=%2050%25", viewer).body), (std::vector<std::string>{pct}));
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=a_b", viewer).body), (std::vector<std::string>{under}));
    // A tag filter matches part of a tag, so ab finds abc.
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=feedmk&tag=ab", viewer).body), (std::vector<std::string>{under}));
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=feedmk&category=tutorial", viewer).body),
              (std::vector<std::string>{plain}));
    // An empty category means no filter, whereas an empty sort is refused further down.
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=feedmk&category=", viewer).body).size(), 3u);
    // Three results at two per page leave one on the second page, the oldest.
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?q=feedmk&page=2&page_size=2", viewer).body),
              (std::vector<std::string>{under}));
    EXPECT_NE(s_send("GET", "/api/plaza?q=feedmk&page_size=100000", viewer).body.find(R"("page_size":500,)"),
              std::string::npos);
    EXPECT_EQ(s_send("GET", "/api/plaza?q=feedmk&page=0", viewer).status, 500);
    // The viewer follows nobody, so this scope is empty although the marker matches three shares.
    EXPECT_NE(s_send("GET", "/api/plaza?q=feedmk&scope=following", viewer).body.find(R"("total":0)"), std::string::npos);
    (void)priv;
    (void)gone;

    // The names are case-sensitive. The first query has both scope and sort wrong and is answered
    // about scope, which fixes the order of the two checks.
    struct Case {
        std::string query, detail;
    } cases[] = {
        {"scope=All&sort=HOT", "scope 只能是 all 或 following"},
        {"category=Essay", "未知的内容分类"},
        {"sort=HOT", "sort 只能是 newest 或 hot"},
        {"sort=", "sort 只能是 newest 或 hot"},
    };
    for (const auto& c : cases) {
        auto r = s_send("GET", "/api/plaza?" + c.query, viewer);
        EXPECT_EQ(r.status, 422) << c.query;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})");
    }
    // A page that is not a number and a page given twice are both 400, apart from the 422 for
    // unknown names above.
    EXPECT_EQ(s_send("GET", "/api/plaza?page=x", viewer).status, 400);
    EXPECT_EQ(s_send("GET", "/api/plaza?page=1&page=2", viewer).status, 400);
}

TEST(PlazaFeed, SnapshotSharesAreSeenThroughTheirSnapshot) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto viewer = app.user("plaza_snap_viewer");
    auto sharer = app.user("plaza_snap");
    auto note = s_note(sharer, "snapmk 旧题", "旧文", "旧签");
    auto token = s_public(sharer, note);
    // Turning the snapshot on has to come before the edit below, since it freezes the title,
    // content and tags as they are at this moment.
    ASSERT_EQ(s_send("PATCH", "/api/notes/" + id_text(note) + "/share", sharer, R"({"use_snapshot":true})").status, 200);
    // Only the live note changes. Search, tag filter, summary, rankings and the sharer's own list
    // must all go on using the frozen text, and the new title must find nothing.
    sql_exec("UPDATE notes SET title = 'livemk 新题', content = '新文', tags = '新签' WHERE id = " + id_text(note));
    EXPECT_TRUE(tokens(s_send("GET", "/api/plaza?q=livemk", viewer).body).empty());
    auto res = s_send("GET", "/api/plaza?q=snapmk", viewer);
    EXPECT_EQ(tokens(res.body), (std::vector<std::string>{token}));
    EXPECT_NE(res.body.find(R"("summary":"旧文","tags":["旧签"],"title":"snapmk 旧题")"), std::string::npos) << res.body;
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza?tag=旧签", viewer).body), (std::vector<std::string>{token}));
    EXPECT_NE(s_send("GET", "/api/plaza/rankings?type=rising", viewer).body.find("snapmk 旧题"), std::string::npos);
    EXPECT_NE(s_send("GET", "/api/plaza/users/" + uid(sharer) + "/notes", viewer).body.find("snapmk 旧题"),
              std::string::npos);
}

TEST(PlazaFeed, TagCloudAndRankings) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto viewer = app.user("plaza_rank_viewer");
    auto sharer = app.user("plaza_rank");
    // With the two notes after this loop, the counts are 云甲 3 + 1 = 4, 云乙 3 and 云丙 1 + 1 = 2,
    // which is the expected order. Tags are split at spaces as well as commas.
    for (int i = 0; i < 3; ++i) s_public(sharer, s_note(sharer, "云", "", "云甲 云乙"));
    s_public(sharer, s_note(sharer, "云", "", "云丙,云甲"));
    s_public(sharer, s_note(sharer, "云", "", "云丙"));
    // Not public, so its tag must not count. Were the three repeats counted, 云丁 would reach 3 and
    // push 云丙 out of the first three.
    auto hidden = s_share(sharer, s_note(sharer, "云", "", "云丁 云丁 云丁"));
    (void)hidden;
    auto cloud = s_send("GET", "/api/plaza/tags?page_size=3", viewer);
    EXPECT_EQ(cloud.body, R"({"tags":["云甲","云乙","云丙"]})");
    // A page size of 0 is raised to 1.
    EXPECT_EQ(s_send("GET", "/api/plaza/tags?page_size=0", viewer).body, R"({"tags":["云甲"]})");

    // The empty title is answered as 无标题 in the ranking.
    auto hot = s_public(sharer, s_note(sharer, ""));
    set_share(hot, "like_count = 100000, view_count = 1, save_count = 1");
    auto old = s_public(sharer, s_note(sharer, "旧的"));
    // At 31 days this share is too old for the rising list. Its 100000 saves put it first in the
    // saved list, yet do not lift it above the share with more likes in the hot one.
    set_share(old, "like_count = 90000, save_count = 100000, created_at = NOW() - INTERVAL 31 DAY");
    auto a = s_public(sharer, s_note(sharer, "升甲"));
    auto b = s_public(sharer, s_note(sharer, "升乙"));
    // The totals noted here fit two points per like and one per view: 2 × 30000 + 10000 = 70000.
    // Counted equally, b would lead with 50000 against 40000, so the expected order a, b depends
    // on the weighting.
    set_share(a, "like_count = 30000, view_count = 10000");  // 70000
    set_share(b, "like_count = 10000, view_count = 40000");  // 60000
    auto res = s_send("GET", "/api/plaza/rankings", viewer);
    EXPECT_EQ(tokens(res.body).front(), hot);
    EXPECT_EQ(res.body.find(R"({"items":[{"category":"essay","like_count":100000,"rank":1,"save_count":1,"sharer":")"),
              0u)
        << res.body;
    EXPECT_NE(res.body.find(R"("title":"无标题","token":")" + hot), std::string::npos);
    EXPECT_NE(res.body.find(R"("type":"hot"})"), std::string::npos);
    auto rising = tokens(s_send("GET", "/api/plaza/rankings?type=rising", viewer).body);
    EXPECT_EQ(std::vector<std::string>(rising.begin(), rising.begin() + 3), (std::vector<std::string>{hot, a, b}));
    EXPECT_EQ(std::find(rising.begin(), rising.end(), old), rising.end());
    EXPECT_EQ(tokens(s_send("GET", "/api/plaza/rankings?type=saved", viewer).body).front(), old);
    EXPECT_EQ(s_send("GET", "/api/plaza/rankings?type=Hot", viewer).body,
              R"({"detail":"type 只能是 hot / rising / saved"})");
}

TEST(PlazaEditorial, DigestsAndActivities) {
    PAGELARK_REQUIRE_TEST_DB();
    auto viewer = notes_app().user("plaza_digest");
    // Digests and activities belong to no user, so rows from earlier runs would show up in the
    // exact answers below. Both tables are emptied first.
    sql_exec("DELETE FROM weekly_digests");
    sql_exec("DELETE FROM topic_activities");
    EXPECT_EQ(s_send("GET", "/api/plaza/weekly", viewer).body, R"({"history":[],"latest":null})");
    // The first two digests share a publication time, so their order has to come from something
    // else, and the later one must lead. The third is unpublished and appears nowhere.
    sql_exec("INSERT INTO weekly_digests (week_key, title, payload, published, published_at, created_at) VALUES "
             "('2024-W01', '一', '{\"z\":1,\"a\":[2]}', 1, '2024-01-08 00:00:00', '2024-01-07 00:00:00'), "
             "('2024-W02', '二', '{\"b\":1}', 1, '2024-01-08 00:00:00', NULL), "
             "('2024-W03', '三', '{}', 0, NULL, NULL)");
    auto res = s_send("GET", "/api/plaza/weekly", viewer);
    // The expected text uses first + 1 for the second digest, which relies on the rows of a single
    // INSERT getting consecutive ids.
    auto first = sql_int("SELECT MIN(id) FROM weekly_digests");
    // The history includes the latest digest too, but only latest carries the payload.
    EXPECT_EQ(res.body, R"({"history":[{"id":)" + id_text(first + 1) +
                            R"(,"published_at":"2024-01-08T00:00:00","title":"二","week_key":"2024-W02"},{"id":)" +
                            id_text(first) +
                            R"(,"published_at":"2024-01-08T00:00:00","title":"一","week_key":"2024-W01"}],)"
                            R"("latest":{"created_at":null,"id":)" +
                            id_text(first + 1) +
                            R"(,"mail_result":null,"payload":{"b":1},"published":true,)"
                            R"("published_at":"2024-01-08T00:00:00","title":"二","week_key":"2024-W02"}})");
    // Withdrawing the second digest makes the first one the latest. Its payload was stored with z
    // before a and is answered with sorted keys.
    sql_exec("UPDATE weekly_digests SET published = 0 WHERE week_key = '2024-W02'");
    EXPECT_NE(s_send("GET", "/api/plaza/weekly", viewer).body.find(R"("payload":{"a":[2],"z":1})"), std::string::npos);

    // Inserted in a different order from the expected one: active first, then not yet started,
    // then ended. A row without start and end counts as active, and the unpublished one is left
    // out.
    sql_exec("INSERT INTO topic_activities (title, description, tag, reward_points, starts_at, ends_at, published, "
             "created_at) VALUES "
             "('未开始', NULL, 't1', 5, NOW() + INTERVAL 1 DAY, NULL, 1, NULL), "
             "('进行中', '说明', 't2', 5, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 1, NULL), "
             "('已结束', NULL, 't3', 5, NOW() - INTERVAL 3 DAY, NOW() - INTERVAL 2 DAY, 1, NULL), "
             "('常驻', NULL, 't4', 5, NULL, NULL, 1, NULL), "
             "('撤下', NULL, 't5', 5, NULL, NULL, 0, NULL)");
    res = s_send("GET", "/api/plaza/activities", viewer);
    std::vector<std::string> titles;
    // The prefix is 9 characters, so a title starts at at + 9 and its length is the distance from
    // there to the closing quote.
    for (auto at = res.body.find("\"title\":\""); at != std::string::npos; at = res.body.find("\"title\":\"", at + 1))
        titles.push_back(res.body.substr(at + 9, res.body.find('"', at + 9) - at - 9));
    EXPECT_EQ(titles, (std::vector<std::string>{"进行中", "常驻", "未开始", "已结束"}));
    EXPECT_NE(res.body.find(R"("description":"说明","ends_at":")"), std::string::npos);
    EXPECT_NE(res.body.find(R"("is_active":true,"published":true,"reward_points":5,"starts_at":null,"tag":"t4")"),
              std::string::npos);
}

TEST(PlazaLikes, ToggleNotifyAndPayMilestonesOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto sharer = app.user("like_sharer");
    auto fan = app.user("like_fan", std::string("粉"));
    // A title of blanks only, so the notification has to name the note 未命名笔记.
    auto token = s_public(sharer, s_note(sharer, "  "));
    auto like = [&](const NotesApp::User& u) { return s_send("POST", "/api/plaza/" + token + "/like", u); };
    EXPECT_EQ(like(fan).body, R"({"like_count":1,"liked":true})");
    EXPECT_EQ(sql_text("SELECT CONCAT(`type`, '|', title, '|', link, '|', actor_id) FROM notifications WHERE user_id = " +
                       uid(sharer)),
              "like|赞了你的分享《未命名笔记》|plaza:share:" + token + "|" + uid(fan));
    EXPECT_EQ(like(fan).body, R"({"like_count":0,"liked":false})");
    EXPECT_EQ(like(fan).body, R"({"like_count":1,"liked":true})");
    // The unread notification is refreshed, not repeated.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id = " + uid(sharer)), 1);
    // Sets the counter to 0 while the fan's like still exists. Taking the like back must stop at 0
    // instead of going below it.
    set_share(token, "like_count = 0");
    EXPECT_EQ(like(fan).body, R"({"like_count":0,"liked":false})");
    // Liking one's own share counts as a like but sends no notification, so the number of
    // notifications stays at 1.
    EXPECT_EQ(like(sharer).body, R"({"like_count":1,"liked":true})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id = " + uid(sharer)), 1);

    // Being the owner does not help: a share outside the plaza cannot be liked.
    auto priv = s_share(sharer, s_note(sharer, "私"));
    EXPECT_EQ(s_send("POST", "/api/plaza/" + priv + "/like", sharer).body, R"({"detail":"该分享不在广场中"})");

    // Nine likes counted; eight users like at once: like_m10 is paid once.
    set_share(token, "like_count = 9");
    std::vector<NotesApp::User> fans;
    // Repeated calls with one name give separate accounts, which the test needs, because a second
    // like from the same user would take the first one back.
    for (int i = 0; i < 8; ++i) fans.push_back(app.user("like_many"));
    std::vector<std::function<TestResponse()>> calls;
    for (const auto& f : fans) calls.push_back([&, f] { return like(f); });
    // The likes raise the counter from 9 to 17, and only the step to 10 may pay. If several
    // requests each took themselves for the tenth, the log would show more than one row and the
    // balance more than 10 points.
    for (const auto& r : s_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_text("SELECT CONCAT(COUNT(*), '|', SUM(amount)) FROM point_logs WHERE reason = 'like_m10' AND user_id = " +
                       uid(sharer)),
              "1|10");
    EXPECT_EQ(sql_int("SELECT points FROM users WHERE id = " + uid(sharer)), 10);
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', body, '|', link, '|', points) FROM notifications WHERE `type` = "
                       "'milestone' AND user_id = " + uid(sharer)),
              "达成里程碑：分享获赞破 10|分享 " + token + " 获赞达 10|plaza|10");
}

TEST(PlazaFollows, ToggleListsAndFollowerMilestone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto star = app.user("follow_star");
    auto me = app.user("follow_me");
    auto path = "/api/plaza/users/" + uid(star);
    // Following oneself is refused with its own message; an unknown user gets a different one.
    EXPECT_EQ(s_send("POST", "/api/plaza/users/" + uid(me) + "/follow", me).body, R"({"detail":"不能关注自己"})");
    EXPECT_EQ(s_send("POST", "/api/plaza/users/999999999/follow", me).body, R"({"detail":"用户不存在"})");
    EXPECT_EQ(s_send("POST", path + "/follow", me).body, R"({"follower_count":1,"following":true})");
    EXPECT_EQ(s_send("POST", path + "/follow", me).body, R"({"follower_count":0,"following":false})");
    EXPECT_EQ(s_send("POST", path + "/follow", me).body, R"({"follower_count":1,"following":true})");
    // Of the three toggles two were follows, and each left a notification. Likes behave
    // differently: there a repeated one refreshes the unread entry.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE `type` = 'follow' AND user_id = " + uid(star)), 2);
    // star follows me back.
    ASSERT_EQ(s_send("POST", "/api/plaza/users/" + uid(me) + "/follow", star).status, 200);

    std::vector<NotesApp::User> fans;
    // One follower is already there, so nine more reach exactly 10. The milestone has to be paid
    // once, with 20 points, although the requests run together.
    for (int i = 0; i < 9; ++i) fans.push_back(app.user("follow_fan"));
    std::vector<std::function<TestResponse()>> calls;
    for (const auto& f : fans) calls.push_back([&, f] { return s_send("POST", path + "/follow", f); });
    for (const auto& r : s_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_text("SELECT CONCAT(COUNT(*), '|', SUM(amount)) FROM point_logs WHERE reason = 'follower_m10' AND "
                       "user_id = " + uid(star)),
              "1|20");

    // The total counts all ten followers, not the three on this page.
    auto list = s_send("GET", path + "/followers?page=1&page_size=3", me);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find(R"(],"page":1,"page_size":3,"total":10})"), std::string::npos) << list.body;
    auto mine = s_send("GET", "/api/plaza/users/" + uid(me) + "/followers", me);
    EXPECT_NE(mine.body.find(R"("follower_count":10,"follows_me":true,"is_following":true,"is_me":false,"name":")"),
              std::string::npos)
        << mine.body;
    // An oversized page size is lowered to 500 here as in the feed.
    auto following = s_send("GET", "/api/plaza/users/" + uid(me) + "/following?page_size=9999", me);
    EXPECT_NE(following.body.find(R"("page_size":500,"total":1})"), std::string::npos);
    // A page past the end is an empty list, not an error.
    EXPECT_NE(s_send("GET", path + "/followers?page=9", me).body.find(R"({"items":[],"page":9)"), std::string::npos);
    EXPECT_EQ(s_send("GET", "/api/plaza/users/999999999/followers", me).status, 404);
    EXPECT_EQ(s_send("GET", path + "/followers?page=a", me).status, 400);

    s_public(star, s_note(star, "星"));
    // The account was created without a display name, so the page shows the username.
    // following_count is 1 because star followed me back.
    auto page = s_send("GET", path, me);
    EXPECT_EQ(page.body, R"({"avatar_url":null,"bio":null,"follower_count":10,"following_count":1,"is_following":true,)"
                         R"("is_me":false,"like_count":0,"name":")" +
                             sql_text("SELECT username FROM users WHERE id = " + uid(star)) +
                             R"(","share_count":1,"template_used_count":0,"user_id":)" + uid(star) + "}");
    // On one's own page is_me is true and is_following is false.
    EXPECT_NE(s_send("GET", path, star).body.find(R"("is_following":false,"is_me":true)"), std::string::npos);
    EXPECT_EQ(s_send("GET", "/api/plaza/users/999999999", me).body, R"({"detail":"用户不存在"})");
    EXPECT_EQ(s_send("GET", path + "/notes?sort=Hot", me).body, R"({"detail":"sort 只能是 newest 或 hot"})");
    // The q parameter does not filter this list: a word that matches nothing still leaves the one
    // share in the total.
    EXPECT_NE(s_send("GET", path + "/notes?q=nothing", me).body.find(R"("total":1})"), std::string::npos);
}

TEST(PlazaReports, RefusalsAndTheHourlyLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto sharer = app.user("report_sharer");
    auto reporter = app.user("report_user");
    auto token = s_public(sharer, s_note(sharer, "举报"));
    auto priv = s_share(sharer, s_note(sharer, "私"));
    auto report = [&](const NotesApp::User& u, const std::string& t, const std::string& body) {
        return s_send("POST", "/api/plaza/" + t + "/report", u, body);
    };
    // Refused reports count towards the hourly limit. For this reporter the requests are the
    // unknown reason, the private share, the accepted one and two duplicates, five in all, so the
    // next one is over. The sharer's attempt in between counts for the sharer.
    EXPECT_EQ(report(reporter, token, R"({"reason":"Spam"})").body, R"({"detail":"未知的举报理由"})");
    EXPECT_EQ(report(reporter, priv, R"({"reason":"spam"})").body, R"({"detail":"该分享不在广场中"})");
    EXPECT_EQ(report(sharer, token, R"({"reason":"spam"})").body, R"({"detail":"不能举报自己的分享"})");
    // A detail of blanks only is stored as NULL.
    auto ok = report(reporter, token, R"({"reason":"spam","detail":"   "})");
    EXPECT_EQ(ok.status, 201);
    EXPECT_EQ(ok.body, R"({"message":"举报已提交，感谢你帮助维护社区环境"})");
    EXPECT_EQ(sql_text("SELECT CONCAT(reason, '|', COALESCE(detail, '<null>'), '|', status, '|', share_token) FROM "
                       "content_reports WHERE reporter_id = " + uid(reporter)),
              "spam|<null>|pending|" + token);
    // One report per user and share: a different reason does not make it a new one.
    EXPECT_EQ(report(reporter, token, R"({"reason":"abuse"})").status, 409);
    EXPECT_EQ(report(reporter, token, R"({"reason":"abuse"})").status, 409);
    // The sixth request within the hour, whatever it would have been answered.
    auto limited = report(reporter, "nothing", R"({"reason":"bad"})");
    EXPECT_EQ(limited.status, 429) << limited.body;
    auto other = app.user("report_other");
    // An overlong detail is not refused; the report is accepted and the text is cut to 300
    // characters.
    std::string detail(400, 'd');
    EXPECT_EQ(report(other, token, R"({"reason":"other","detail":")" + detail + R"("})").status, 201);
    EXPECT_EQ(sql_int("SELECT CHAR_LENGTH(detail) FROM content_reports WHERE reporter_id = " + uid(other)), 300);
    EXPECT_EQ(report(other, token, R"({"reason":"other"})").body, R"({"detail":"你已举报过该内容，请等待处理"})");
    // The reason is required, and its absence is noticed before the duplicate: the answer is 422,
    // not 409.
    EXPECT_EQ(report(other, token, R"({"detail":"x"})").status, 422);
}

}  // namespace
}  // namespace pagelark::test
