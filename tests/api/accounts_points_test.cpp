// Points, the point log with its labels, and the invitation card.
#include "accounts_fixture.hpp"

#include "services/accounts/points.hpp"

namespace pagelark::test {
namespace {

// A known reason gets its fixed label, and a parametrised one gets its label only when the tail is
// well formed; anything else comes back as it went in. The date in "vocab_checkin:2024-1-5" lacks
// its zero padding, so the reason is returned unchanged. Digits are carried over as text, which is
// why "like_m0100" keeps its leading zero in the label. Letter case and trailing spaces count.
TEST(PointReasonLabel, Table) {
    struct Case {
        std::string reason, label;
    } cases[] = {
        {"signup", "注册赠送"},
        {"admin_adjust", "管理员调整"},
        {"invite_inviter", "邀请好友注册"},
        {"invite_invitee", "受邀注册奖励"},
        {"feedback_adopted", "反馈被采纳"},
        {"plugin_subscribe", "兑换插件"},
        {"template_featured", "模板被收录精选"},
        {"activity:12", "话题活动参与"},
        {"activity:abc", "activity:abc"},
        {"book_done:3", "读完一本书"},
        {"vocab_checkin:2024-01-05", "记单词打卡"},
        {"vocab_checkin:2024-1-5", "vocab_checkin:2024-1-5"},
        {"follower_m1000", "粉丝数破 1000"},
        {"save_m50", "分享被保存破 50"},
        {"like_m0100", "分享获赞破 0100"},
        {"like_m", "like_m"},
        {"Like_m10", "Like_m10"},
        {"signup ", "signup "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(services::point_reason_label(c.reason), c.label) << c.reason;
}

class Points : public AccountsTest {
protected:
    TestResponse get(const std::string& path, const std::string& token) {
        return send(TestRequest("GET", path), token);
    }
    // Writes the log row straight into the table and leaves users.points alone, so a test can set
    // the balance and the log independently of each other.
    void log(std::int64_t uid, int amount, const std::string& reason, const std::string& at) {
        db_->run(db_->pool().execute("INSERT INTO point_logs (user_id, amount, reason, created_at) VALUES (?, ?, ?, ?)",
                                     uid, amount, reason, at));
    }
};

TEST_F(Points, BalanceAndAdoptedCount) {
    auto uid = new_user({.points = 77});
    auto token = token_of(name_of(uid));
    // Comparing the whole body also fixes the order of the keys. This request comes before the
    // UPDATE below, so a user row cached while serving it would still hold 77.
    EXPECT_EQ(get("/api/points/me", token).body, R"({"adopted_count":0,"balance":77})");
    log(uid, 10, "feedback_adopted", "2024-05-01 10:00:00");
    log(uid, 10, "feedback_adopted", "2024-05-02 10:00:00");
    log(uid, 5, "signup", "2024-05-03 10:00:00");
    // Fresh from the database, not from the cached user row.
    db_->run(db_->pool().execute("UPDATE users SET points = 99 WHERE id = ?", uid));
    // Two of the three rows carry "feedback_adopted", hence 2. The balance is the points column
    // and not a sum of the log, whose amounts add up to 25.
    EXPECT_EQ(get("/api/points/me", token).body, R"({"adopted_count":2,"balance":99})");
}

TEST_F(Points, LogPagesAndLabels) {
    auto uid = new_user();
    auto token = token_of(name_of(uid));
    // The amount equals the second in created_at, so an amount found in a response tells which row
    // it is. Even rows are "signup", odd ones "like_m100".
    for (int i = 0; i < 25; ++i)
        log(uid, i, i % 2 ? "like_m100" : "signup", "2024-05-01 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    // Without a query the defaults apply: page 1 with 20 rows, while total still counts all 25.
    auto first = parse_json(get("/api/points/me/logs", token).body);
    EXPECT_EQ(first.at("page").as_int64(), 1);
    EXPECT_EQ(first.at("page_size").as_int64(), 20);
    EXPECT_EQ(first.at("total").as_int64(), 25);
    auto items = first.at("items").as_array();
    ASSERT_EQ(items.size(), 20u);
    EXPECT_EQ(items[0].at("amount").as_int64(), 24);  // newest first
    EXPECT_EQ(items[0].at("reason_label").as_string(), "注册赠送");
    EXPECT_EQ(items[1].at("reason_label").as_string(), "分享获赞破 100");
    EXPECT_EQ(items[0].at("created_at").as_string(), "2024-05-01T10:00:24");

    // Page 3 of 10 skips the 20 newest rows, amounts 24 down to 5, so the page opens with amount
    // 4. The check stops at the id, whose value the database chooses.
    auto body = get("/api/points/me/logs?page=3&page_size=10", token).body;
    EXPECT_TRUE(body.starts_with("{\"items\":[{\"amount\":4,\"created_at\":\"2024-05-01T10:00:04\",\"feedback_id\":null,"
                                 "\"id\":"))
        << body;
    EXPECT_TRUE(body.ends_with("],\"page\":3,\"page_size\":10,\"total\":25}")) << body;

    // Here start is a prefix of the body, because the rows carry generated ids.
    struct Case {
        std::string query;
        int status;
        std::string start;
    } cases[] = {
        {"page_size=50", 200, "{\"items\":["},
        {"page=99", 200, "{\"items\":[],\"page\":99,"},
        // No page number overflows the offset arithmetic.
        {"page=9223372036854775807&page_size=50", 200, "{\"items\":[],\"page\":9223372036854775807,"},
        {"page_size=51", 422, R"({"detail":"page 需 >= 1，page_size 需在 1~50 之间"})"},
        {"page_size=0", 422, R"({"detail":"page 需 >= 1，page_size 需在 1~50 之间"})"},
        {"page=0", 422, R"({"detail":"page 需 >= 1，page_size 需在 1~50 之间"})"},
        {"page=-9223372036854775808", 422, R"({"detail":"page 需 >= 1)"},
        {"page=abc", 400, "Failed to deserialize query string"},
        {"page=1&page=2", 400, "Failed to deserialize query string"},
        {"page=99999999999999999999", 400, "Failed to deserialize query string"},
        {"other=x&page=%32", 200, "{\"items\":["},
    };
    // Numbers that parse but lie out of range get 422 with a JSON detail. Text that is no 64-bit
    // integer, or a key given twice, fails earlier with 400 and a plain message. A page past the
    // end is an empty list and not an error, unknown keys are ignored, and "%32" is decoded to "2"
    // before it is parsed.
    for (const auto& c : cases) {
        auto r = get("/api/points/me/logs?" + c.query, token);
        EXPECT_EQ(r.status, c.status) << c.query << r.body;
        EXPECT_TRUE(r.body.starts_with(c.start)) << c.query << ": " << r.body;
    }
    EXPECT_EQ(get("/api/points/me/logs", "not-a-token").status, 401);
}

TEST_F(Points, InviteCardStoresItsCodeAndCountsFriends) {
    auto uid = new_user();
    auto token = token_of(name_of(uid));
    auto first = parse_json(get("/api/points/me/invite", token).body);
    std::string code(first.at("invite_code").as_string());
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) EXPECT_NE(services::kInviteCodeAlphabet.find(c), std::string_view::npos) << code;
    // Reads the row directly: a code that was merely returned and not saved would differ here.
    EXPECT_EQ(scalar<std::string>("SELECT invite_code FROM users WHERE id = ?", uid), code);
    EXPECT_EQ(first.at("invited_count").as_int64(), 0);
    EXPECT_EQ(first.at("invitee_reward").as_int64(), 100);
    EXPECT_EQ(first.at("reward_per_invite").as_int64(), 200);
    EXPECT_EQ(first.at("total_reward").as_int64(), 0);
    EXPECT_TRUE(first.at("friends").as_array().empty());

    new_user({.username = "13812345678", .invited_by = uid});
    new_user({.nickname = "好友", .invited_by = uid});
    log(uid, 200, "invite_inviter", "2024-05-01 10:00:00");
    log(uid, 200, "invite_inviter", "2024-05-02 10:00:00");
    // The second request must find the stored code again; a fresh one would break codes already
    // handed out.
    auto again = get("/api/points/me/invite", token);
    auto v = parse_json(again.body);
    EXPECT_EQ(v.at("invite_code").as_string(), code);
    EXPECT_EQ(v.at("invited_count").as_int64(), 2);
    // Two invitations at 200 points each.
    EXPECT_EQ(v.at("total_reward").as_int64(), 400);
    // The names are gathered first and then searched, so the test does not depend on the order in
    // which the two friends are listed.
    std::vector<std::string> names;
    for (auto& f : v.at("friends").as_array()) names.emplace_back(f.at("name").as_string());
    // The friend created with a phone number as username is shown with the first three and last
    // four digits, the middle four masked.
    EXPECT_NE(std::find(names.begin(), names.end(), "138****5678"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "好友"), names.end());
    EXPECT_TRUE(again.body.starts_with("{\"friends\":[{\"created_at\":")) << again.body;
}

TEST_F(Points, AnEmptyStoredCodeIsReplacedByAStoredOne) {
    auto uid = new_user({.invite_code = ""});
    auto v = parse_json(get("/api/points/me/invite", token_of(name_of(uid))).body);
    std::string code(v.at("invite_code").as_string());
    EXPECT_EQ(code.size(), 8u);
    // The code on the card must be the one now in the row, so the replacement has to be written
    // back and not just shown.
    EXPECT_EQ(scalar<std::string>("SELECT invite_code FROM users WHERE id = ?", uid), code);
}

}  // namespace
}  // namespace pagelark::test
