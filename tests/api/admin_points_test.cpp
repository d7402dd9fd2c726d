// Points administration: overview, holders, the ledger and adjustments.
#include "admin_fixture.hpp"

namespace pagelark {
namespace {

class AdminPoints : public test::AdminTest {
protected:
    // Writes a ledger row only and leaves users.points alone, so tests set the balance separately.
    // The default date is long past, which keeps these rows out of today's figures.
    void log(std::int64_t uid, int amount, const char* reason, const char* at = "2024-05-01 10:00:00") {
        exec("INSERT INTO point_logs (user_id, amount, reason, created_at) VALUES (?, ?, ?, ?)", uid, amount, reason,
             at);
    }
    test::TestResponse adjust(const std::string& body) { return post("/api/admin/points/adjust", body); }
    std::string uid() const { return std::to_string(user_id_); }
};

TEST_F(AdminPoints, OverviewFoldsReasons) {
    auto empty = get("/api/admin/points/overview");
    // With no ledger rows the sums are 0, not null, and by_reason is an empty array.
    EXPECT_EQ(empty.body,
              R"({"circulating":0,"holders":0,"issued":0,"spent":0,"today_delta":0,"subs_active":0,"subs_total":0,"by_reason":[]})");
    // The balance is deliberately not the ledger's sum, which is 10 + 15 - 5 + 7 = 27. A
    // circulating figure of 30 therefore comes from the users, while issued 32 and spent 5 come
    // from the ledger.
    exec("UPDATE users SET points = 30 WHERE id = ?", user_id_);
    // Reasons that differ only after the colon fold into one entry: 10 and 15 become activity with
    // count 2 and amount 25.
    log(user_id_, 10, "activity:12");
    log(user_id_, 15, "activity:15");
    log(user_id_, -5, "plugin_subscribe");
    // The only row dated now, so today_delta is 7. Its reason like_m10 is reported under
    // like_milestone.
    exec("INSERT INTO point_logs (user_id, amount, reason, created_at) VALUES (?, 7, 'like_m10', NOW())", user_id_);
    auto r = get("/api/admin/points/overview");
    EXPECT_EQ(r.body,
              R"({"circulating":30,"holders":1,"issued":32,"spent":5,"today_delta":7,"subs_active":0,"subs_total":0,"by_reason":[{"reason":"activity","label":"话题活动参与","count":2,"amount":25},{"reason":"like_milestone","label":"分享获赞里程碑","count":1,"amount":7},{"reason":"plugin_subscribe","label":"兑换插件","count":1,"amount":-5}]})");
}

TEST_F(AdminPoints, HoldersAndLedgerFilters) {
    // The percent sign in the address is there for the searches below. Taken as a wildcard, a
    // query of "%" would find both users instead of one.
    exec("UPDATE users SET points = 5, email = 'a%b@x' WHERE id = ?", user_id_);
    log(user_id_, 9, "like_m10");
    log(user_id_, -4, "like_m50", "2024-05-02 10:00:00");
    log(admin_id_, 3, "signup");
    log(987654, 1, "activity:1");  // a user that no longer exists

    auto holders = get_json("/api/admin/points/users?query=%25");
    EXPECT_EQ(holders.at("total").as_int64(), 1);
    const auto& first = holders.at("items").at(0);
    EXPECT_EQ(first.at("id").as_int64(), user_id_);
    // Both sums are strings, and spent is given without its sign: the row of -4 reads "4".
    EXPECT_EQ(first.at("earned").as_string(), "9");
    EXPECT_EQ(first.at("spent").as_string(), "4");
    EXPECT_EQ(first.at("last_change").as_string(), "2024-05-02T10:00:00");
    // A query of spaces alone counts as no filter, so both accounts are found.
    auto blank = get_json("/api/admin/points/users?query=%20%20");
    EXPECT_EQ(blank.at("total").as_int64(), 2);
    // "%" and "_" in the search text stand for themselves.
    for (auto [query, total] : {std::pair{"%25", 1}, {"a%25b", 1}, {"a_b", 0}, {"%25%25", 0}})
        EXPECT_EQ(get_json(std::string("/api/admin/points/users?query=") + query).at("total").as_int64(), total)
            << query;

    struct Case {
        const char* query;
        std::int64_t total;
    };
    // The folded name like_milestone matches like_m10 and like_m50, while an exact reason matches
    // its own row only. A blank reason, an empty user_id and a user_id of 0 all mean no filter and
    // give the 4 rows.
    const Case cases[] = {
        {"reason=like_milestone", 2},
        {"reason=like_m10", 1},
        {"reason=%20%20", 4},
        {"user_id=0", 4},
        {"user_id=", 4},
        {"user_id=987654", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_json(std::string("/api/admin/points/logs?") + c.query).at("total").as_int64(), c.total)
            << c.query;
    auto bad = get("/api/admin/points/logs?user_id=abc");
    EXPECT_EQ(bad.status, 422);

    // Whole pages: a holder with a nickname-less name, a ledger row with every column.
    exec("UPDATE users SET nickname = NULL WHERE id = ?", user_id_);
    // The amount 9 occurs once, so it singles out the like_m10 row. The quote in the note checks
    // JSON escaping.
    exec("UPDATE point_logs SET note = 'n\"1', plugin_id = 'p1', feedback_id = 3 WHERE amount = 9");
    std::string name = scalar<std::string>("SELECT username FROM users WHERE id = ?", user_id_);
    EXPECT_EQ(get("/api/admin/points/users?query=%25").body,
              R"({"total":1,"page":1,"page_size":20,"items":[{"id":)" + uid() + R"(,"username":")" + name +
                  R"(","nickname":null,"email":"a%b@x","points":5,"earned":"9","spent":"4","subs_active":0,)"
                  R"("last_change":"2024-05-02T10:00:00"}]})");
    const std::string log_id = std::to_string(scalar("SELECT id FROM point_logs WHERE amount = 9"));
    // A single row keeps its own label for like_m10, unlike the overview, which shows the label of
    // the folded group.
    EXPECT_EQ(get("/api/admin/points/logs?reason=like_m10").body,
              R"({"total":1,"page":1,"page_size":20,"items":[{"id":)" + log_id + R"(,"user_id":)" + uid() +
                  R"(,"username":")" + name + R"(","nickname":null,"amount":9,"reason":"like_m10","feedback_id":3,)"
                  R"("plugin_id":"p1","note":"n\"1","created_at":"2024-05-01T10:00:00","reason_label":"分享获赞破 10"})"
                  R"(]})");

    // A ledger row whose user is gone is still listed, with null in place of the names.
    auto gone = get("/api/admin/points/logs?user_id=987654");
    EXPECT_NE(gone.body.find(R"("username":null,"nickname":null,"amount":1,"reason":"activity:1")"),
              std::string::npos)
        << gone.body;
    EXPECT_NE(gone.body.find(R"("reason_label":"话题活动参与"})"), std::string::npos);
}

TEST_F(AdminPoints, AdjustmentLimits) {
    exec("UPDATE users SET points = 100, nickname = '阿福' WHERE id = ?", user_id_);
    struct Case {
        std::string body;
        int status;
        const char* body_has;
    };
    // The order matters, as the balance carries over: 100, 150, 0, a refused -1, 100000 and 0
    // again. The first row names an unknown user with amount 0 and gets 400, so the amount is
    // checked before the user is looked up. Both limits are inclusive: 100000 passes and 100001
    // fails, a note of 200 characters passes and one of 201 fails. A note may be left out but not
    // be null.
    const Case cases[] = {
        {R"({"user_id":999999,"amount":0})", 400, "调整数额不能为 0"},
        {R"({"amount":5})", 422, R"("type":"missing","loc":["body","user_id"])"},
        {R"({"user_id":)" + uid() + R"(,"amount":100001})", 422, R"("ctx":{"le":100000})"},
        {R"({"user_id":)" + uid() + R"(,"amount":-100001})", 422, R"("ctx":{"ge":-100000})"},
        {R"({"user_id":)" + uid() + R"(,"amount":5,"note":null})", 422, R"("type":"string_type")"},
        {R"({"user_id":)" + uid() + R"(,"amount":5,"note":")" + std::string(201, 'x') + "\"}", 422, "string_too_long"},
        {R"({"user_id":999999,"amount":5})", 404, "用户不存在"},
        {R"({"user_id":)" + uid() + R"(,"amount":50,"note":"  "})", 200,
         R"({"message":"已为 阿福 增加 50 积分","username":"阿福","points":150})"},
        {R"({"user_id":)" + uid() + R"(,"amount":-150})", 200, R"("points":0})"},
        {R"({"user_id":)" + uid() + R"(,"amount":-1})", 400, "阿福 当前积分不足，扣减后会变成负数"},
        {R"({"user_id":)" + uid() + R"(,"amount":100000,"note":")" + std::string(200, 'y') + "\"}", 200,
         R"("points":100000})"},
        {R"({"user_id":)" + uid() + R"(,"amount":-100000})", 200, R"(扣减 100000 积分)"},
    };
    for (const auto& c : cases) {
        auto r = adjust(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.body << " " << r.body;
    }
    EXPECT_EQ(scalar("SELECT points FROM users WHERE id = ?", user_id_), 0);
    // Four cases answer 200 and each writes one row; the refused ones write nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_logs WHERE reason = 'admin_adjust'"), 4);
    // The note of spaces is stored as NULL, like the two that were left out; only the note of 200
    // characters remains.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_logs WHERE note IS NULL"), 3);
}

// Balance and ledger have to change together: when the ledger row can't be written, the balance
// stays at 10 and doesn't become 15.
TEST_F(AdminPoints, FailedLedgerInsertLeavesTheBalance) {
    exec("UPDATE users SET points = 10 WHERE id = ?", user_id_);
    exec("CREATE TRIGGER admin_test_no_ledger BEFORE INSERT ON point_logs FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    auto r = adjust(R"({"user_id":)" + uid() + R"(,"amount":5})");
    // Dropped before the checks, because it would make every later insert into point_logs fail, in
    // other tests too.
    exec("DROP TRIGGER admin_test_no_ledger");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(scalar("SELECT points FROM users WHERE id = ?", user_id_), 10);
}

}  // namespace
}  // namespace pagelark
