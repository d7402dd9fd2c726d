/*
 * Exercises the notification inbox: the paging arithmetic as a plain function, then listing,
 * marking as read, claiming toasts and saving reminders to oneself over HTTP. Most rows are
 * planted by SQL with a fixed date, so whole JSON bodies can be compared, and further SQL between
 * requests changes read flags, dates or settings. Steps within a test build on each other, since
 * the unread and mention counts in one response depend on what earlier requests marked or claimed.
 * Two tests also send requests at the same time to check that rows are neither claimed twice nor
 * duplicated.
 */
#include <gtest/gtest.h>

#include <string>

#include "community_fixture.hpp"
#include "services/notifications/notifications.hpp"

namespace pagelark::test {
namespace {

// Inserts a notification; returns its id.
std::int64_t notify(std::int64_t user, const std::string& type, const std::string& extra_cols = "",
                    const std::string& extra_vals = "") {
    // extra_cols and extra_vals are spliced into the statement, so both must begin with a comma
    // and name their columns and values in the same order.
    sql_exec("INSERT INTO notifications (user_id, `type`, title" + extra_cols + ", created_at) VALUES (" +
             id_text(user) + ", '" + type + "', 't'" + extra_vals + ", '2026-03-04 05:06:07')");
    // Limited to this user, so rows added for others do not affect the result.
    return sql_int("SELECT MAX(id) FROM notifications WHERE user_id = " + id_text(user));
}

TEST(NotificationPaging, NormalisesAndSaturates) {
    using services::notifications::notification_page_window;
    // Missing values become page 1 and size 30. Given values are clamped: the page to at least 1,
    // the size to 1 through 100. The offset is (page - 1) * size, so page 3 of 20 starts at 40.
    // For the largest page the product would overflow, and the offset stops at INT64_MAX instead.
    struct Case {
        std::optional<std::int64_t> page, size;
        std::int64_t want_page, want_size, want_offset;
    } cases[] = {
        {std::nullopt, std::nullopt, 1, 30, 0}, {0, 0, 1, 1, 0},     {-5, 1000, 1, 100, 0},
        {3, 20, 3, 20, 40},                     {INT64_MAX, 100, INT64_MAX, 100, INT64_MAX},
    };
    for (const auto& c : cases) {
        auto w = notification_page_window(c.page, c.size);
        EXPECT_EQ(w.page, c.want_page);
        EXPECT_EQ(w.page_size, c.want_size);
        EXPECT_EQ(w.offset, c.want_offset);
    }
}

TEST(Notifications, ListFiltersCountsAndMarkRead) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto me = app.user("nt_me");
    EXPECT_EQ(c_send("GET", "/api/notifications", me).body,
              R"({"items":[],"mention":0,"page":1,"page_size":30,"total":0,"unread":0})");
    auto actor = app.user("nt_actor", std::string("小明"));
    sql_exec("UPDATE users SET avatar_url = '/a.png' WHERE id = " + id_text(actor.id));
    // Inserting and deleting a user yields an id that no longer resolves. The notification from
    // that actor must still be listed, with a null actor.
    auto gone = test_db().insert_user({.username = test_db().unique_name("nt_gone")});
    sql_exec("DELETE FROM users WHERE id = " + id_text(gone));
    auto a = notify(me.id, "like", ", actor_id, points, link", ", " + id_text(actor.id) + ", 5, 'shared:mine'");
    auto b = notify(me.id, "comment_reply", ", actor_id, mentioned, body", ", " + id_text(gone) + ", 1, '正文'");
    // Already read but mentioned. It is therefore missing from the mention count of 1, which
    // covers unread rows, yet included in the total of 2 for filter=mention.
    auto c = notify(me.id, "system", ", is_read, mentioned", ", 1, 1");
    sql_exec("UPDATE notifications SET created_at = NULL WHERE id = " + id_text(c));

    auto page = c_send("GET", "/api/notifications?page_size=2", me);
    // The row with the NULL date is reported with some timestamp the test cannot predict, so its
    // 19 characters are copied out of the response. The offset 13 skips created_at (10 characters)
    // and the three characters ":" that follow it.
    EXPECT_EQ(page.body, R"({"items":[{"actor":null,"body":null,"created_at":")" +
                             page.body.substr(page.body.find("created_at") + 13, 19) + R"(","id":)" + id_text(c) +
                             R"(,"is_read":true,"link":null,"mentioned":true,"points":null,"title":"t","type":"system"},)"
                             R"({"actor":null,"body":"正文","created_at":"2026-03-04T05:06:07","id":)" +
                             id_text(b) +
                             R"(,"is_read":false,"link":null,"mentioned":true,"points":null,"title":"t","type":"comment_reply"}],)"
                             R"("mention":1,"page":1,"page_size":2,"total":3,"unread":2})");
    auto second = c_send("GET", "/api/notifications?page=2&page_size=2", me);
    EXPECT_NE(second.body.find(R"("actor":{"avatar_url":"/a.png","id":)" + id_text(actor.id) +
                               R"(,"name":"小明"},"body":null,"created_at":"2026-03-04T05:06:07","id":)" + id_text(a) +
                               R"(,"is_read":false,"link":"shared:mine","mentioned":false,"points":5)"),
              std::string::npos)
        << second.body;
    EXPECT_NE(c_send("GET", "/api/notifications?page=9", me).body.find(R"({"items":[],)"), std::string::npos);
    EXPECT_NE(c_send("GET", "/api/notifications?filter=unread", me).body.find(R"("total":2)"), std::string::npos);
    EXPECT_NE(c_send("GET", "/api/notifications?filter=mention", me).body.find(R"("total":2)"), std::string::npos);
    // Filter names are case-sensitive, and an unknown one is ignored instead of rejected, so all 3
    // rows are counted.
    EXPECT_NE(c_send("GET", "/api/notifications?filter=Unread", me).body.find(R"("total":3)"), std::string::npos);
    EXPECT_EQ(c_send("GET", "/api/notifications?page=1&page=2", me).status, 400);
    EXPECT_EQ(c_send("GET", "/api/notifications?page=x", me).status, 400);
    EXPECT_EQ(c_send("GET", "/api/notifications/unread-count", me).body, R"({"mention":1,"unread":2})");

    // Mark read: only own rows, the first 500 ids, "all" wins.
    auto other = app.user("nt_other");
    auto theirs = notify(other.id, "like");
    // A body with neither field is accepted, marks nothing and returns the current counts. An
    // explicit null for "all" is an error.
    EXPECT_EQ(c_send("POST", "/api/notifications/read", me, "{}").body, R"({"mention":1,"unread":2})");
    EXPECT_EQ(c_send("POST", "/api/notifications/read", me, R"({"all":null})").status, 422);
    std::string ids = "[";
    // Another user's id fills the first 500 places and the caller's own row comes 501st. The
    // counts stay the same because that last id is past the limit, and the other user's row stays
    // unread because it is not the caller's.
    for (int i = 0; i < 500; ++i) ids += id_text(theirs) + ",";
    ids += id_text(a) + "]";
    EXPECT_EQ(c_send("POST", "/api/notifications/read", me, R"({"ids":)" + ids + "}").body,
              R"({"mention":1,"unread":2})");
    EXPECT_EQ(sql_int("SELECT is_read FROM notifications WHERE id = " + id_text(theirs)), 0);
    // Sent alone, the same id works: unread falls from 2 to 1, and the remaining unread row is the
    // mention.
    EXPECT_EQ(c_send("POST", "/api/notifications/read", me, R"({"ids":[)" + id_text(a) + "]}").body,
              R"({"mention":1,"unread":1})");
    EXPECT_EQ(c_send("POST", "/api/notifications/read", me, R"({"all":true,"ids":[]})").body,
              R"({"mention":0,"unread":0})");
}

TEST(Notifications, ToastClaimsFollowPreferencesAndSplitBetweenCallers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto me = app.user("tc_me");
    EXPECT_EQ(c_send("POST", "/api/notifications/toast-claim", me).body,
              R"({"alertable":0,"breakdown":{},"mention":0,"total":0,"unread":0})");
    notify(me.id, "like");
    notify(me.id, "reminder");
    notify(me.id, "system");
    // Already read, so the claim below does not count it and the total is 3, not 4.
    notify(me.id, "follow", ", is_read", ", 1");
    // A JSON false mutes a category, but the number 0 does not. So the like is left out of
    // alertable and breakdown while the system notice still appears under update.
    sql_exec("INSERT INTO user_settings (user_id, settings) VALUES (" + id_text(me.id) +
             R"(, '{"notify_pref":{"interaction":false,"update":0}}'))");
    EXPECT_EQ(c_send("POST", "/api/notifications/toast-claim", me).body,
              R"({"alertable":2,"breakdown":{"task":1,"update":1},"mention":0,"total":3,"unread":3})");
    // Claiming does not mark anything as read, so unread stays 3. The muted like was claimed as
    // well, since the total is now 0.
    EXPECT_EQ(c_send("POST", "/api/notifications/toast-claim", me).body,
              R"({"alertable":0,"breakdown":{},"mention":0,"total":0,"unread":3})");
    // Settings that cannot be parsed count as no preferences, so a new like is alertable again.
    sql_exec("UPDATE user_settings SET settings = 'not json' WHERE user_id = " + id_text(me.id));
    notify(me.id, "like");
    EXPECT_EQ(c_send("POST", "/api/notifications/toast-claim", me).body,
              R"({"alertable":1,"breakdown":{"interaction":1},"mention":0,"total":1,"unread":4})");

    // Two clients at once: every row is claimed by exactly one of them.
    auto busy = app.user("tc_busy");
    for (int i = 0; i < 200; ++i) notify(busy.id, "comment");
    auto out = c_together({[&] { return c_send("POST", "/api/notifications/toast-claim", busy); },
                           [&] { return c_send("POST", "/api/notifications/toast-claim", busy); }});
    auto total_of = [](const std::string& body) {
        // Skips the 8 characters of the key itself; stoll then reads digits up to the next comma.
        auto p = body.find(R"("total":)") + 8;
        return std::stoll(body.substr(p));
    };
    ASSERT_EQ(out[0].status, 200);
    ASSERT_EQ(out[1].status, 200);
    // A row claimed by both callers would push the sum above 200, and one missed by both would
    // leave it below.
    EXPECT_EQ(total_of(out[0].body) + total_of(out[1].body), 200);
    // The rows of one claim share a token, so two calls leave at most two. One is also fine, when
    // a single caller gets everything.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT sys_notify_token) FROM notifications WHERE user_id = " + id_text(busy.id)) <= 2,
              true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE sys_notify_token IS NULL AND user_id = " +
                      id_text(busy.id)),
              0);
    EXPECT_EQ(sql_int("SELECT MIN(CHAR_LENGTH(sys_notify_token)) FROM notifications WHERE user_id = " + id_text(busy.id)),
              32);
}

TEST(Notifications, SelfRemindersRefreshTheUnreadOne) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto me = app.user("sr_me");
    auto self = [&](const std::string& body) { return c_send("POST", "/api/notifications/self", me, body); };
    std::string t160, t161;
    // The character takes 3 bytes in UTF-8, so a title of 160 is 480 bytes long and shows that the
    // limit counts characters.
    for (int i = 0; i < 160; ++i) t160 += "提";
    t161 = t160 + "x";
    // The escape is an ideographic space. It is trimmed like an ordinary one, which leaves an
    // empty title.
    EXPECT_EQ(self(R"({"title":"\u3000 "})").body, R"({"detail":"提醒标题长度需在 1~160 字符之间"})");
    EXPECT_EQ(self(R"({"title":")" + t161 + R"("})").status, 400);
    EXPECT_EQ(self(R"({"body":"x"})").status, 422);
    auto first = self(R"({"title":")" + t160 + R"(","body":"","link":""})");
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.body, R"({"mention":0,"unread":1})");
    std::string body301(301, 'b');
    // No link is treated like the earlier empty link, so this overwrites the first reminder and
    // unread stays 1. The title is trimmed and the body cut from 301 to 300 characters.
    EXPECT_EQ(self(R"({"title":"  二  ","body":")" + body301 + R"("})").body, R"({"mention":0,"unread":1})");
    // CONCAT_WS drops NULL arguments, so IFNULL is needed to make a NULL link show up as N.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', title, CHAR_LENGTH(body), IFNULL(link, 'N'), actor_id IS NULL) FROM "
                       "notifications WHERE user_id = " + id_text(me.id)),
              "二|300|N|1");

    // Keyed by link; another feature's row with the same link is left alone.
    notify(me.id, "like", ", link", ", 'k'");
    self(R"({"title":"a","body":"b","link":"k"})");
    // The old date reveals that a refresh replaces the title and clears the omitted body but keeps
    // created_at.
    sql_exec("UPDATE notifications SET created_at = '2020-01-01 00:00:00' WHERE `type` = 'reminder' AND link = 'k'");
    self(R"({"title":"c","link":"k"})");
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', title, IFNULL(body, 'N'), created_at) FROM notifications WHERE `type` = "
                       "'reminder' AND link = 'k' AND user_id = " + id_text(me.id)),
              "c|N|2020-01-01 00:00:00");
    EXPECT_EQ(sql_text("SELECT title FROM notifications WHERE `type` = 'like' AND user_id = " + id_text(me.id)), "t");
    sql_exec("UPDATE notifications SET is_read = 1 WHERE link = 'k'");
    // The earlier reminder has been read, so there is no unread one to refresh and a second row is
    // added.
    self(R"({"title":"d","link":"k"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE `type` = 'reminder' AND link = 'k' AND user_id = " +
                      id_text(me.id)),
              2);

    // Saves at the same moment leave one unread row.
    std::vector<std::function<TestResponse()>> calls;
    // The lambdas hold self by reference, which is fine because c_together has returned their
    // responses before self goes out of scope.
    for (int i = 0; i < 6; ++i) calls.push_back([&] { return self(R"({"title":"同时","link":"same"})"); });
    // Every caller is told 201, whether its request inserted the row or refreshed it.
    for (const auto& r : c_together(calls)) EXPECT_EQ(r.status, 201);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE link = 'same' AND user_id = " + id_text(me.id)), 1);
}

}  // namespace
}  // namespace pagelark::test
