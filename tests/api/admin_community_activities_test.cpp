/*
 * Drives the admin activity endpoints and compares the replies with expected JSON and with rows
 * read back by SQL. One long test runs in stages on shared state: an empty list, four rows
 * inserted by SQL to show order and flags, a table of refused creates, one accepted create, and
 * then patches of that created row. The stages must stay in this order, because later patches are
 * judged against the dates and flags that earlier steps stored. The last stage sends two patches
 * at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "community_fixture.hpp"

namespace pagelark::test {
namespace {


TEST(AdminActivities, ListCreateAndUpdate) {
    PAGELARK_REQUIRE_TEST_DB();
    // The whole body is compared, so the table has to be empty when the test starts.
    EXPECT_EQ(a_send("GET", "/api/admin/activities", &admin()).body, R"({"items":[]})");
    // The windows are relative to NOW(), so they do not age. The hidden row has a running window
    // but NULL in published, which separates being inside the window from being active.
    sql_exec("INSERT INTO topic_activities (title, tag, reward_points, starts_at, ends_at, published, created_at) VALUES "
             "('ended', 't', 5, NOW() - INTERVAL 3 DAY, NOW() - INTERVAL 1 DAY, 1, NOW()), "
             "('running', 't', 5, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 1, NOW()), "
             "('later', 't', 5, NOW() + INTERVAL 1 DAY, NOW() + INTERVAL 2 DAY, 1, NOW()), "
             "('hidden', 't', 5, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, NOW())");
    auto list = a_send("GET", "/api/admin/activities", &admin()).body;
    auto pos = [&](const std::string& t) { return list.find(R"("title":")" + t + "\""); };
    // The active row comes first. The other three follow by start, latest first: later at +1 day,
    // hidden at -1 day, ended at -3 days.
    EXPECT_TRUE(pos("running") < pos("later") && pos("later") < pos("hidden") && pos("hidden") < pos("ended")) << list;
    EXPECT_NE(list.find(R"("title":"hidden","description":null,"tag":"t","reward_points":5,)"), std::string::npos);
    // Only the hidden row lacks published = 1, so no other item can supply this pair. It also
    // shows that NULL is reported as false.
    EXPECT_NE(list.find(R"("is_active":false,"published":false)"), std::string::npos);
    EXPECT_EQ(list.find(R"("is_active":true)"), list.rfind(R"("is_active":true)"));

    std::string t60, desc(600, 'd');
    // Each of these characters takes three bytes in UTF-8, so t60 is 60 characters but 180 bytes.
    // The title limit has to count characters for the create further down to succeed.
    for (int i = 0; i < 60; ++i) t60 += "题";
    // Shape errors give 422 with every bad field listed in a fixed order: reward_points comes
    // before starts_at although the second body has them the other way round. Broken value rules
    // give 400 with one message. Equal start and end are refused, and mixing a time without an
    // offset with one that has an offset ends in 500.
    struct Case {
        std::string body;
        int status;
        std::string want;
    } cases[] = {
        {"{}", 422,
         R"({"detail":[{"type":"missing","loc":["body","title"],"msg":"Field required","input":{}},{"type":"missing","loc":["body","tag"],"msg":"Field required","input":{}},)"
         R"({"type":"missing","loc":["body","starts_at"],"msg":"Field required","input":{}},{"type":"missing","loc":["body","ends_at"],"msg":"Field required","input":{}}]})"},
        {R"({"title":"a","tag":"b","starts_at":null,"ends_at":"2024-05-02","reward_points":null})", 422,
         R"({"detail":[{"type":"int_type","loc":["body","reward_points"],"msg":"Input should be a valid integer","input":null},{"type":"datetime_type","loc":["body","starts_at"],"msg":"Input should be a valid datetime","input":null}]})"},
        {R"({"title":")" + t60 + R"(x","tag":"b","starts_at":"2024-05-01","ends_at":"2024-05-02"})", 400,
         R"({"detail":"活动标题需为 1~60 字"})"},
        {R"({"title":"a","tag":"  ","starts_at":"2024-05-01","ends_at":"2024-05-02"})", 400,
         R"({"detail":"话题标签需为 1~32 字"})"},
        {R"({"title":"a","tag":"b","starts_at":"2024-05-01T10:00:00","ends_at":"2024-05-01T10:00:00"})", 400,
         R"({"detail":"结束时间需晚于开始时间"})"},
        {R"({"title":"a","tag":"b","starts_at":"2024-05-01T10:00:00","ends_at":"2024-05-02T10:00:00Z"})", 500,
         R"({"detail":"服务器内部错误，请稍后重试"})"},
        {R"({"title":"a","tag":"b","starts_at":"2024-05-01","ends_at":"2024-05-02","reward_points":1001})", 400,
         R"({"detail":"参与积分需在 0~1000 之间"})"},
    };
    for (const auto& c : cases) {
        auto r = a_send("POST", "/api/admin/activities", &admin(), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.want) << c.body;
    }
    // The blanks around the title do not count towards the 60 characters, and the 600-character
    // description is cut to 500. Offsets are dropped without conversion: 08:00+08:00 and 08:00Z
    // are both returned as 08:00:00. The omitted reward_points and published become 20 and true.
    auto made = a_send("POST", "/api/admin/activities", &admin(),
                       R"({"title":"  )" + t60 + R"( ","tag":" 读书 ","description":")" + desc +
                           R"(","starts_at":"2024-05-01T08:00:00+08:00","ends_at":"2024-06-01 08:00:00Z"})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto id = sql_int("SELECT MAX(id) FROM topic_activities");
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM topic_activities WHERE id = " + id_text(id));
    EXPECT_EQ(made.body, R"({"id":)" + id_text(id) + R"(,"title":")" + t60 + R"(","description":")" +
                             std::string(500, 'd') +
                             R"(","tag":"读书","reward_points":20,"starts_at":"2024-05-01T08:00:00","ends_at":"2024-06-01T08:00:00",)"
                             R"("is_active":false,"published":true,"created_at":")" + created + R"("})");

    auto url = "/api/admin/activities/" + id_text(id);
    // A bad path id and a bad body field are reported together, path first.
    EXPECT_EQ(a_send("PATCH", "/api/admin/activities/abc", &admin(), R"({"title":5})").body,
              R"({"detail":[{"type":"int_parsing","loc":["path","activity_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
              R"({"type":"string_type","loc":["body","title"],"msg":"Input should be a valid string","input":5}]})");
    // The lookup comes before the range check, so the missing activity is reported and not the -1.
    EXPECT_EQ(a_send("PATCH", "/api/admin/activities/99999999999", &admin(), R"({"reward_points":-1})").body,
              R"({"detail":"活动不存在"})");
    EXPECT_EQ(a_send("PATCH", url, &admin(), "{}").body, made.body);
    // A lone ends_at is checked against the stored start, here 2024-05-01.
    EXPECT_EQ(a_send("PATCH", url, &admin(), R"({"ends_at":"2024-04-01"})").body, R"({"detail":"结束时间需晚于开始时间"})");
    // The stored start has no offset, so an end with Z fails just as the mixed pair did on create.
    EXPECT_EQ(a_send("PATCH", url, &admin(), R"({"ends_at":"2024-07-01T00:00:00Z"})").status, 500);
    EXPECT_EQ(a_send("PATCH", url, &admin(), R"({"published":"2"})").status, 422);
    // A blank description becomes null, and " Off " is read as false despite its blanks and
    // capital. The window 2000 to 2099 leaves published as the sole reason for is_active being
    // false, which the next patch confirms by flipping it.
    auto upd = a_send("PATCH", url, &admin(),
                      R"({"title":null,"description":"   ","published":" Off ","ends_at":"2099-01-01","starts_at":"2000-01-01"})");
    EXPECT_NE(upd.body.find(R"("description":null,"tag":"读书","reward_points":20,"starts_at":"2000-01-01T00:00:00","ends_at":"2099-01-01T00:00:00","is_active":false,"published":false)"),
              std::string::npos)
        << upd.body;
    EXPECT_NE(a_send("PATCH", url, &admin(), R"({"published":true})").body.find(R"("is_active":true)"), std::string::npos);

    // Overlapping edits keep each other's change.
    auto out = c_together({[&] { return a_send("PATCH", url, &admin(), R"({"title":"新题"})"); },
                           [&] { return a_send("PATCH", url, &admin(), R"({"reward_points":7})"); }});
    EXPECT_EQ(out[0].status, 200);
    EXPECT_EQ(out[1].status, 200);
    // Had either patch written back a full row it read earlier, one of the two values would be the
    // old one, for example 20 points beside the new title.
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', reward_points) FROM topic_activities WHERE id = " + id_text(id)),
              "新题|7");
}

}  // namespace
}  // namespace pagelark::test
