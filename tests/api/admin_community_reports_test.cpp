/*
 * Exercises the report queue for administrators: who may call it, how input errors are worded, how
 * reports are listed and what handling one does to the reported share. Two helpers insert shares
 * and reports by SQL and return their ids. The first test fixes the order of the checks, from body
 * parsing through login and rights to validation. The second builds three reports on two shares
 * and handles them one after another, so each step relies on the counts and rows left by the
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "community_fixture.hpp"

namespace pagelark::test {
namespace {

// Creates a note and a share of it. The unique token is what lets the new row be found again, so
// the returned id belongs to this share and no other.
std::int64_t share_of(const NotesApp::User& owner, const std::string& title, int is_public) {
    auto note = test_db().insert_note({.user_id = owner.id, .title = title});
    auto token = test_db().unique_name("tok");
    sql_exec("INSERT INTO note_shares (token, note_id, owner_id, is_public, created_at) VALUES ('" + token + "', " +
             id_text(note) + ", " + id_text(owner.id) + ", " + std::to_string(is_public) + ", NOW())");
    return sql_int("SELECT id FROM note_shares WHERE token = '" + token + "'");
}

// Stores 'tk' plus the share id as the token, which differs from the share's own token. A reply
// that shows this text therefore took it from the report row. An absent reporter is stored as
// NULL. The id is read as the table's maximum, so no other insert may run in between.
std::int64_t report(std::int64_t share, std::optional<std::int64_t> reporter, const std::string& created) {
    sql_exec("INSERT INTO content_reports (share_id, share_token, reporter_id, reason, status, created_at) VALUES (" +
             id_text(share) + ", 'tk" + id_text(share) + "', " + (reporter ? id_text(*reporter) : "NULL") +
             ", 'spam', 'pending', '" + created + "')");
    return sql_int("SELECT MAX(id) FROM content_reports");
}


TEST(AdminCommunity, GateRunsAfterTheBodyAndBeforeValidation) {
    PAGELARK_REQUIRE_TEST_DB();
    auto plain = notes_app().user("ac_plain");
    // The body cannot be parsed and nobody is logged in; the parse error wins.
    auto invalid = a_send("POST", "/api/admin/reports/1/handle", nullptr, "{");
    EXPECT_EQ(invalid.status, 422);
    EXPECT_NE(invalid.body.find(R"("type":"json_invalid")"), std::string::npos) << invalid.body;
    // This body parses but lacks action, and the login error is given instead of the missing
    // field.
    EXPECT_EQ(a_send("POST", "/api/admin/reports/1/handle", nullptr, "{}").body, R"({"detail":"未登录，请先登录"})");
    // Both the id and the body are invalid here, yet a user without admin rights learns only about
    // the missing right. The list request with page=0 behaves the same way.
    EXPECT_EQ(a_send("POST", "/api/admin/reports/abc/handle", &plain, "[]").body, R"({"detail":"无后台管理权限"})");
    EXPECT_EQ(a_send("GET", "/api/admin/reports?page=0", &plain).body, R"({"detail":"无后台管理权限"})");
    EXPECT_EQ(a_send("GET", "/api/admin/reports", nullptr).status, 401);

    // The path holds just the id segment, and type is the content type sent. A null body counts as
    // missing, while an array is present but of the wrong kind. Under text/plain the body is not
    // parsed, so the same two braces are reported back as a string.
    struct Case {
        std::string path, body, type, want;
    } cases[] = {
        {"abc", "{}", "application/json",
         R"({"detail":[{"type":"int_parsing","loc":["path","report_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
         R"({"type":"missing","loc":["body","action"],"msg":"Field required","input":{}}]})"},
        {"1", "null", "application/json",
         R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"1", "[]", "application/json",
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[]}]})"},
        {"1", "{}", "text/plain",
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{}"}]})"},
        {"1", R"({"action":null,"note":5})", "application/json",
         R"({"detail":[{"type":"string_type","loc":["body","action"],"msg":"Input should be a valid string","input":null},)"
         R"({"type":"string_type","loc":["body","note"],"msg":"Input should be a valid string","input":5}]})"},
    };
    for (const auto& c : cases) {
        auto r = a_send("POST", "/api/admin/reports/" + c.path + "/handle", &admin(), c.body, c.type);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, c.want) << c.body;
    }
    // Saturated ids find nothing.
    for (std::string id : {"99999999999", "-99999999999", "0"})
        EXPECT_EQ(a_send("POST", "/api/admin/reports/" + id + "/handle", &admin(), R"({"action":"dismiss"})").body,
                  R"({"detail":"工单不存在"})");
}

TEST(AdminCommunity, ReportsListAndHandling) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    // The totals and pending counts below are compared exactly, so reports left from elsewhere
    // would break them.
    sql_exec("DELETE FROM content_reports");
    auto owner = app.user("ar_owner", std::string("作者甲"));
    auto reporter = app.user("ar_rep", std::string("举报人"));
    auto s1 = share_of(owner, "被举报", 1);
    auto s2 = share_of(owner, "另一篇", 1);
    // Gives the first share a like, so that deleting the share later has something to remove along
    // with it.
    sql_exec("INSERT INTO note_share_likes (share_id, user_id, created_at) VALUES (" + id_text(s1) + ", " +
             id_text(reporter.id) + ", NOW())");
    // The first two reports share one creation time, so their order in the list depends on the id.
    // The second has no reporter, and the third names a user id meant to match no account; both
    // are shown as anonymous. The third is also the oldest.
    auto r1 = report(s1, reporter.id, "2026-05-01 10:00:00");
    auto r2 = report(s1, std::nullopt, "2026-05-01 10:00:00");
    auto r3 = report(s2, 999999999, "2026-04-01 10:00:00");

    auto list = a_send("GET", "/api/admin/reports", &admin());
    ASSERT_EQ(list.status, 200) << list.body;
    // With equal times the higher id comes first, so the second report leads the list.
    std::string item2 = R"({"id":)" + id_text(r2) + R"(,"share_id":)" + id_text(s1) + R"(,"share_token":"tk)" +
                        id_text(s1) + R"(","note_title":"被举报","share_visible":true,"author":"作者甲","reporter":"匿名",)"
                        R"("reason":"spam","detail":null,"status":"pending","action":null,"handle_note":null,"handled_at":null,)"
                        R"("created_at":"2026-05-01T10:00:00"})";
    // Compares everything up to the end of the first item and ignores the rest, which is checked
    // piecewise below.
    EXPECT_EQ(list.body.substr(0, list.body.find("[") + 1 + item2.size()),
              R"({"total":3,"page":1,"page_size":20,"pending_count":3,"items":[)" + item2);
    EXPECT_NE(list.body.find(R"("reporter":"举报人")"), std::string::npos);
    // The search starts at the third report's own item, because the second one already contains
    // the same anonymous label.
    auto r3_pos = list.body.find(R"({"id":)" + id_text(r3));
    EXPECT_NE(list.body.find(R"("reporter":"匿名")", r3_pos), std::string::npos);

    // Errors for both parameters are reported together, and the rejected value is echoed as the
    // string from the query. Page sizes run from 1 to 50, so 51 and 0 lie just outside.
    struct Bad {
        std::string query, want;
    } bad[] = {
        {"page_size=51", R"({"detail":[{"type":"less_than_equal","loc":["query","page_size"],"msg":"Input should be less than or equal to 50","input":"51","ctx":{"le":50}}]})"},
        {"page=x&page_size=0",
         R"({"detail":[{"type":"int_parsing","loc":["query","page"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
         R"({"type":"greater_than_equal","loc":["query","page_size"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}}]})"},
    };
    for (const auto& b : bad) EXPECT_EQ(a_send("GET", "/api/admin/reports?" + b.query, &admin()).body, b.want);
    // When a parameter is repeated, the last value counts.
    EXPECT_NE(a_send("GET", "/api/admin/reports?page=2&page=3&page_size=1", &admin()).body.find(R"("page":3,"page_size":1)"),
              std::string::npos);

    // Handling: unknown action changes nothing; delete takes likes and share; a handled report is final.
    auto url = [](std::int64_t id) { return "/api/admin/reports/" + id_text(id) + "/handle"; };
    EXPECT_EQ(a_send("POST", url(r1), &admin(), R"({"action":"hide"})").body, R"({"detail":"未知处置动作"})");
    std::string long_note(300, 'n');
    // The note has 300 letters after two blanks, and 200 characters of it are kept.
    auto del = a_send("POST", url(r1), &admin(), R"({"action":"delete","note":"  )" + long_note + R"("})");
    EXPECT_EQ(del.body, R"({"id":)" + id_text(r1) + R"(,"status":"resolved","action":"delete","message":"已删除该分享"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_shares WHERE id = " + id_text(s1)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_share_likes WHERE share_id = " + id_text(s1)), 0);
    // The report outlives the deleted share and still holds its token. CONCAT_WS skips NULL
    // values, so a missing handler would shorten the text and fail the comparison.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', CHAR_LENGTH(handle_note), handled_by, share_token) FROM content_reports "
                       "WHERE id = " + id_text(r1)),
              "200|" + id_text(admin().id) + "|tk" + id_text(s1));
    // The action is as unknown as before, but now the finished state is reported, so that check
    // comes before the one on the action.
    EXPECT_EQ(a_send("POST", url(r1), &admin(), R"({"action":"hide"})").body, R"({"detail":"该工单已处理"})");
    // With its share gone, a report stays in the list with no title, not visible and with a
    // substitute for the author. Two reports are still pending out of three.
    auto all = a_send("GET", "/api/admin/reports?status=all", &admin());
    EXPECT_NE(all.body.find(R"("note_title":null,"share_visible":false,"author":"已注销")"), std::string::npos)
        << all.body;
    EXPECT_TRUE(all.body.starts_with(R"({"total":3,"page":1,"page_size":20,"pending_count":2,)")) << all.body;

    // Unpublishing keeps the share row and only clears is_public, unlike deleting. A note made of
    // blanks is stored as NULL.
    EXPECT_EQ(a_send("POST", url(r3), &admin(), R"({"action":"unpublish","note":"   "})").body,
              R"({"id":)" + id_text(r3) + R"(,"status":"resolved","action":"unpublish","message":"已下架该分享"})");
    EXPECT_EQ(sql_int("SELECT is_public FROM note_shares WHERE id = " + id_text(s2)), 0);
    EXPECT_EQ(sql_int("SELECT handle_note IS NULL FROM content_reports WHERE id = " + id_text(r3)), 1);

    // Two handlings at once: one applies, the other is refused.
    auto out = c_together({[&] { return a_send("POST", url(r2), &admin(), R"({"action":"dismiss"})"); },
                           [&] { return a_send("POST", url(r2), &admin(), R"({"action":"dismiss"})"); }});
    // Either request may win, so the statuses are compared without regard to order.
    std::multiset<int> statuses{out[0].status, out[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
    auto ok = out[0].status == 200 ? out[0] : out[1];
    // The share of this report was deleted earlier, so dismissing works without it. A dismissal is
    // returned with a null action and its own status, not resolved.
    EXPECT_EQ(ok.body, R"({"id":)" + id_text(r2) + R"(,"status":"dismissed","action":null,"message":"已处理"})");
}

}  // namespace
}  // namespace pagelark::test
