/*
 * Checks the ISO week arithmetic on its own and then the weekly digest endpoints built on it. The
 * second test inserts shares and feedbacks whose dates fall inside or outside week 2026-W53,
 * generates the digest with the admin's time set to kFriday, and compares which entries were
 * picked and in which order. It then generates the same week again to follow the published flag
 * and its time, runs pairs of simultaneous generations, and finally lists the digests. Most steps
 * work on the week's single row, so their order matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "community_fixture.hpp"
#include "services/community/digests.hpp"

namespace pagelark::test {
namespace {

// 2027-01-01T12:00:00+08:00, a Friday of ISO week 2026-W53.
constexpr std::int64_t kFriday = 1'798'776'000;

TEST(WeeklyDigestWeeks, IsoWeeksAtTheirEdges) {
    using namespace std::chrono;
    using services::community::iso_week_of;
    auto key_of = [](sys_days d) { return services::community::week_key(iso_week_of(d)); };
    // The Thursday of this week is 31 December 2026, so the Friday after it still counts to 2026,
    // and the week's Monday is 28 December.
    EXPECT_EQ(key_of(sys_days{2027y / January / 1}), "2026-W53");
    EXPECT_EQ(iso_week_of(sys_days{2027y / January / 1}).monday, sys_days{2026y / December / 28});
    // This is a Sunday, the last day of its week, and the week number is padded to two digits.
    EXPECT_EQ(key_of(sys_days{2026y / February / 1}), "2026-W05");
    // Sunday 23:59:59 and Monday 00:00:00 at +08:00 (16:00 UTC on the Sunday).
    auto sunday_late = to_cst(sys_seconds{sys_days{2027y / January / 10}.time_since_epoch() + hours(15) + minutes(59) + seconds(59)});
    auto monday = to_cst(sys_seconds{sys_days{2027y / January / 10}.time_since_epoch() + hours(16)});
    // Flooring the shifted time to days gives the local date. The two moments are one second apart
    // but fall on 10 and 11 January, on either side of a week change.
    EXPECT_EQ(key_of(sys_days{floor<days>(sunday_late.time_since_epoch())}), "2027-W01");
    EXPECT_EQ(key_of(sys_days{floor<days>(monday.time_since_epoch())}), "2027-W02");
}

TEST(WeeklyDigests, GenerateSelectsAndPublishesOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    // The digest takes its week and its generated_at from this moment, so the dates below are
    // written to fit 28 December 2026 to 3 January 2027.
    auto& me = admin(kFriday);
    auto owner = app.user("wd_owner", std::string("分享者"));
    // Writes the share straight into the table so that likes, the featured flag and the creation
    // date can be chosen freely, and returns its token for the expected JSON.
    auto share = [&](const std::string& title, int likes, int featured, const std::string& created, int pub = 1) {
        auto note = test_db().insert_note({.user_id = owner.id, .title = title});
        auto token = test_db().unique_name("wt");
        sql_exec("INSERT INTO note_shares (token, note_id, owner_id, is_public, like_count, is_featured, created_at) "
                 "VALUES ('" + token + "', " + id_text(note) + ", " + id_text(owner.id) + ", " + std::to_string(pub) +
                 ", " + std::to_string(likes) + ", " + std::to_string(featured) + ", '" + created + "')");
        return token;
    };
    // The four shares separate the selection rules. A featured one leads in spite of its age and
    // single like, one created at the very first second of the week comes next, and an old one
    // with 50 likes follows. The share that is not public is left out, although it is featured and
    // has 99 likes. The empty title is shown as a placeholder.
    auto old_featured = share("", 1, 1, "2026-01-01 00:00:00");
    auto fresh = share("本周", 3, 0, "2026-12-28 00:00:00");
    share("隐藏", 99, 1, "2026-12-29 00:00:00", 0);
    auto popular = share("老热门", 50, 0, "2026-01-01 00:00:00");
    std::string text85(85, 'x');
    // What counts is the reply date, not the creation date: the first feedback was created a year
    // earlier but answered within the week. The second was answered on 20 December, before the
    // week began, and the third is still pending.
    sql_exec("INSERT INTO feedbacks (user_id, content, category, status, replied_at, created_at) VALUES (" +
             id_text(owner.id) + ", '  " + text85 + "', 'bug', 'resolved', '2026-12-29 00:00:00', '2026-01-01 00:00:00'), (" +
             id_text(owner.id) + ", 'old', 'bug', 'resolved', '2026-12-20 00:00:00', '2026-01-01 00:00:00'), (" +
             id_text(owner.id) + ", 'open', 'bug', 'pending', NULL, '2026-12-29 00:00:00')");

    // A malformed body is refused before the missing login is noticed.
    EXPECT_EQ(a_send("POST", "/api/admin/weekly/generate", nullptr, "{").status, 422);
    EXPECT_EQ(a_send("POST", "/api/admin/weekly/generate", &me, "").body,
              R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})");
    // An explicit null is an error, while leaving publish out is allowed and means true, as the
    // later call with an empty object shows.
    EXPECT_EQ(a_send("POST", "/api/admin/weekly/generate", &me, R"({"publish":null})").status, 422);

    auto first = a_send("POST", "/api/admin/weekly/generate", &me, R"({"publish":"no"})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto id = sql_int("SELECT id FROM weekly_digests WHERE week_key = '2026-W53'");
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM weekly_digests WHERE id = " + id_text(id));
    // The expected text closes the array after three entries, so a fourth listed share would fail
    // the comparison.
    EXPECT_TRUE(first.body.starts_with(
              R"({"id":)" + id_text(id) + R"(,"week_key":"2026-W53","title":"Pagelark 共创周刊 · 2026 年第 53 期","payload":{"top_shares":[)"
              R"({"token":")" + old_featured + R"(","title":"无标题","sharer":"分享者","like_count":1,"view_count":0,"is_featured":true},)"
              R"({"token":")" + fresh + R"(","title":"本周","sharer":"分享者","like_count":3,"view_count":0,"is_featured":false},)"
              R"({"token":")" + popular + R"(","title":"老热门","sharer":"分享者","like_count":50,"view_count":0,"is_featured":false}])"))
        << first.body;
    EXPECT_NE(first.body.find(R"(],"top_feedbacks":[{"id":)"), std::string::npos);
    // Blanks are trimmed before the text is cut to 80. Cutting first would leave two blanks and 78
    // letters.
    EXPECT_NE(first.body.find(R"(,"content":")" + std::string(80, 'x') + R"(","category":"bug","like_count":0}],"week_start":"2026-12-28","generated_at":"2027-01-01T12:00:00"},"published":false,"published_at":null,"mail_result":null,"created_at":")" + created + R"("})"),
              std::string::npos)
        << first.body;
    // The 16 characters reach up to the opening bracket of the array. The stored text has a blank
    // after the colon, which the response does not.
    EXPECT_EQ(sql_text("SELECT LEFT(CAST(payload AS CHAR), 16) FROM weekly_digests WHERE id = " + id_text(id)),
              R"({"top_shares": [)");

    auto pub = a_send("POST", "/api/admin/weekly/generate", &me, "{}");
    EXPECT_NE(pub.body.find(R"("published":true,"published_at":"2027-01-01T12:00:00")"), std::string::npos);
    // Moves the publication time four hours back, so that a generation that stamped it anew would
    // show 12:00 instead of 08:00. The next call also shows that publish set to false does not
    // withdraw a published digest.
    sql_exec("UPDATE weekly_digests SET published_at = '2027-01-01 08:00:00' WHERE id = " + id_text(id));
    auto again = a_send("POST", "/api/admin/weekly/generate", &me, R"({"publish":false})");
    EXPECT_NE(again.body.find(R"("published":true,"published_at":"2027-01-01T08:00:00")"), std::string::npos);

    // Two generations at once keep one row for the week, also right after
    // the week's row was deleted (both inserts then meet its deleted entry
    // in the unique key, and InnoDB may pick one of them as a deadlock).
    for (int round = 0; round < 40; ++round) {
        // Each round starts without a row, so both requests may try to insert. Whether they really
        // collide depends on timing, hence the many rounds.
        sql_exec("DELETE FROM weekly_digests");
        auto out = c_together({[&] { return a_send("POST", "/api/admin/weekly/generate", &me, "{}"); },
                               [&] { return a_send("POST", "/api/admin/weekly/generate", &me, "{}"); }});
        ASSERT_EQ(out[0].status, 200) << "round " << round << ": " << out[0].body;
        ASSERT_EQ(out[1].status, 200) << "round " << round << ": " << out[1].body;
        ASSERT_EQ(sql_int("SELECT COUNT(*) FROM weekly_digests"), 1);
    }

    // The payload is valid JSON but an array, and the list shows it as an empty object.
    sql_exec("INSERT INTO weekly_digests (week_key, title, payload, created_at) VALUES ('2020-W01', 't', '[1]', NOW())");
    auto list = a_send("GET", "/api/admin/weekly", &me);
    EXPECT_NE(list.body.find(R"("week_key":"2020-W01","title":"t","payload":{},"published":false)"), std::string::npos);
    EXPECT_NE(list.body.find(R"(],"recipients":)"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
