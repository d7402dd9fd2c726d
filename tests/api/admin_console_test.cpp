// The console pages: the administrator check on every route, the list
// query, the overview, the user list, profiles and password resets.
#include <set>

#include "admin_fixture.hpp"
#include "services/admin/admin_settings.hpp"

namespace pagelark {
namespace {

using test::TestRequest;

class AdminConsole : public test::AdminTest {};

// One row drives four requests in the test below. A malformed target or body matters because its
// refusal, 400 or 422, differs from the 401 and 403 of the access check, so the status shows which
// of the two ran first.
struct RouteCase {
    const char* method;
    const char* target;  // with a bad path, query or body where the route has one
    const char* body;
    int own_status;  // the route's answer to the administrator
};

// The table is kept by hand, so a new console route is covered only once it has a row here. In a
// row such as month=2024-13 the administrator gets 400, while a caller without a token must still
// get 401. If parsing moved ahead of the check, that row would fail.
const RouteCase kRoutes[] = {
    {"GET", "/api/admin/overview", nullptr, 200},
    {"GET", "/api/admin/users", nullptr, 200},
    {"POST", "/api/admin/users/abc/reset-password", nullptr, 400},
    {"GET", "/api/admin/users/abc/profile", nullptr, 400},
    {"GET", "/api/admin/points/overview", nullptr, 200},
    {"GET", "/api/admin/points/users?page=x&page=y", nullptr, 400},
    {"GET", "/api/admin/points/logs?user_id=abc", nullptr, 422},
    {"POST", "/api/admin/points/adjust", "{not json", 422},
    {"GET", "/api/admin/visits/overview", nullptr, 200},
    {"GET", "/api/admin/visits/daily?month=2024-13", nullptr, 400},
    {"GET", "/api/admin/visits?page_size=zz", nullptr, 422},
    {"GET", "/api/admin/visits/logs", nullptr, 422},
    {"GET", "/api/admin/email-logs", nullptr, 200},
    {"GET", "/api/admin/dashboard", nullptr, 200},
    {"GET", "/api/admin/performance?window=-5", nullptr, 400},
    {"GET", "/api/admin/storage", nullptr, 200},
};

// Each route is asked in turn by nobody, by an ordinary user, by the administrator with the
// console locked, and by the administrator with it open. Only the last request may reach the
// route's own answer.
TEST_F(AdminConsole, EveryRouteChecksTheAdministratorFirst) {
    for (const auto& rc : kRoutes) {
        SCOPED_TRACE(rc.target);
        // Each send gets a newly built request, so a bearer header set for one caller can't reach
        // the next. A null body leaves the request without any, which is different from an empty
        // JSON text.
        auto build = [&] {
            TestRequest r(rc.method, rc.target);
            if (rc.body) r.json(rc.body);
            return r;
        };
        auto anon = send(build(), std::nullopt);
        EXPECT_EQ(anon.status, 401);
        // This token is valid, so the refusal is 403 and not 401: the caller is known but isn't
        // the administrator.
        auto other = send(build(), user_token_);
        EXPECT_EQ(other.status, 403);
        EXPECT_EQ(other.body, R"({"detail":"无后台管理权限"})");
        // The header tells a locked console from a plain refusal, as both answer 403. It must be
        // absent here, since a password wouldn't help this user.
        EXPECT_FALSE(other.header("x-admin-locked"));

        // The running state's configuration is changed in place, and the next request sees it
        // without a new router. The password has to be cleared again before the last request of
        // this round, which would otherwise get 403 in place of own_status.
        process().config.admin->admin_access_password = "second door";
        auto locked = send(build(), admin_token_);
        process().config.admin->admin_access_password.clear();
        EXPECT_EQ(locked.status, 403);
        EXPECT_EQ(locked.body, R"({"detail":"后台已锁定，请先输入进入密码"})");
        EXPECT_EQ(locked.header("x-admin-locked").value_or(""), "1");

        // Unlocked, the route's own answer (or refusal of the bad input) shows.
        auto own = send(build(), admin_token_);
        EXPECT_EQ(own.status, rc.own_status) << own.body;
    }
}

TEST_F(AdminConsole, ListQueryPagesAndDuplicates) {
    // A repeated known field is refused as a whole with a plain text 400, not a JSON detail, even
    // though both values are valid numbers.
    auto dup = get("/api/admin/points/users?page=1&page=2");
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `page`");
    // Repeats count only for fields the route knows; an unknown name may occur twice and is
    // ignored.
    EXPECT_EQ(get("/api/admin/points/users?foo=1&foo=2").status, 200);

    struct Case {
        const char* query;
        std::int64_t page;
        std::int64_t page_size;
    };
    // Numbers out of range are pulled to the nearest limit and not refused: page is at least 1,
    // page_size lies between 1 and 100, and missing values become 1 and 20. So page_size=0 gives 1
    // and not the default 20. A leading plus or encoded spaces around the 3 are accepted, and a
    // 30-digit page stops at 1000000000 instead of overflowing.
    const Case cases[] = {
        {"", 1, 20},
        {"page=0&page_size=0", 1, 1},
        {"page=-7", 1, 20},
        {"page_size=500", 1, 100},
        {"page=+3", 3, 20},
        {"page=%203%20", 3, 20},
        {"page=123456789012345678901234567890", 1'000'000'000, 20},
    };
    for (const auto& c : cases) {
        auto j = get_json(std::string("/api/admin/points/users?") + c.query);
        EXPECT_EQ(j.at("page").as_int64(), c.page) << c.query;
        EXPECT_EQ(j.at("page_size").as_int64(), c.page_size) << c.query;
    }
    // Text that isn't an integer is refused, never replaced by the default. That includes the
    // empty "page=", which therefore differs from leaving page out.
    for (const char* bad : {"page=1.5", "page=abc", "page=", "page_size=1e3"}) {
        auto r = get(std::string("/api/admin/visits?") + bad);
        EXPECT_EQ(r.status, 422) << bad;
        EXPECT_NE(r.body.find("\"int_parsing\""), std::string::npos) << r.body;
    }
    // With two bad fields the answer lists only the first, page with its input x, and has no entry
    // for page_size.
    auto both = get("/api/admin/visits?page=x&page_size=y");
    EXPECT_EQ(both.status, 422);
    EXPECT_EQ(both.body,
              R"({"detail":[{"type":"int_parsing","loc":["body","page"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}]})");
}

// Rows are placed just before and just after midnight by the database's own CURRENT_DATE, so the
// figures for today hold whatever the hour or the time zone of the test process.
TEST_F(AdminConsole, OverviewCountsByTheDatabaseDay) {
    auto demo = db_->insert_user({.username = "__demo__"});
    // There is no WHERE, so the administrator, the ordinary user and the demo user all move to
    // 23:30 yesterday. The fresh user is inserted afterwards and put at 00:30 today, which makes
    // users_today 1 of users_total 4.
    exec("UPDATE users SET created_at = CURRENT_DATE - INTERVAL 30 MINUTE");
    db_->insert_user({.username = db_->unique_name("fresh")});
    exec("UPDATE users SET created_at = CURRENT_DATE + INTERVAL 30 MINUTE WHERE username LIKE 'fresh%'");
    // This is the demo user's only note and the only one outside the trash, so it gives both
    // demo_notes 1 and notes_total 1. The deleted note below counts in notes_trashed alone.
    db_->insert_note({.user_id = demo});
    db_->insert_note({.user_id = user_id_, .deleted_at = std::string("2024-05-01 10:00:00")});
    // One second before midnight is the closest miss: both notes belong to yesterday and
    // notes_today must be 0.
    exec("UPDATE notes SET created_at = CURRENT_DATE - INTERVAL 1 SECOND");
    exec("INSERT INTO uploaded_images (user_id, filename, size) VALUES (?, 'a.png', 1500), (?, 'b.png', 500)",
         user_id_, user_id_);
    // The closed row from yesterday separates the three figures: total 2, pending 1, today 1.
    exec("INSERT INTO feedbacks (user_id, content, status, created_at) VALUES (?, 'x', 'pending', NOW()), "
         "(?, 'y', 'closed', CURRENT_DATE - INTERVAL 1 DAY)",
         user_id_, user_id_);
    exec("INSERT INTO email_verifications (email, purpose, created_at) VALUES ('a@x', 'bind', NOW())");
    ::setenv("SMTP_HOST", "mail.\"example\".org", 1);
    // The mail host is looked up while answering, so the same router reports it now and null once
    // the variable is unset. The quotes in the name check that it is escaped in the JSON.
    auto j = get_json("/api/admin/overview");
    ::unsetenv("SMTP_HOST");
    EXPECT_EQ(j.at("users_total").as_int64(), 4);
    EXPECT_EQ(j.at("users_today").as_int64(), 1);
    EXPECT_EQ(j.at("notes_total").as_int64(), 1);
    EXPECT_EQ(j.at("notes_trashed").as_int64(), 1);
    EXPECT_EQ(j.at("notes_today").as_int64(), 0);
    EXPECT_EQ(j.at("image_bytes").as_int64(), 2000);
    EXPECT_EQ(j.at("demo_notes").as_int64(), 1);
    EXPECT_EQ(j.at("emails_today").as_int64(), 1);
    EXPECT_EQ(j.at("feedbacks_total").as_int64(), 2);
    EXPECT_EQ(j.at("feedbacks_pending").as_int64(), 1);
    EXPECT_EQ(j.at("feedbacks_today").as_int64(), 1);
    // The size depends on the database server, so only a lower bound can be checked.
    EXPECT_GT(j.at("db_bytes").as_int64(), 0);
    EXPECT_EQ(j.at("smtp_configured").as_bool(), true);
    EXPECT_EQ(j.at("smtp_host").as_string(), "mail.\"example\".org");

    auto empty = get("/api/admin/overview");
    // The text is searched instead of parsed because the order of the keys and the bare null are
    // part of what is checked.
    EXPECT_NE(empty.body.find(R"("smtp_configured":false,"smtp_host":null,"generated_at":")"), std::string::npos)
        << empty.body;
}

// The ordinary user is inserted after the administrator but gets the earlier created_at. Its
// coming first in the answer shows that the rows follow that date and not the order of insertion.
TEST_F(AdminConsole, UserListRows) {
    exec("UPDATE users SET created_at = '2024-01-02 00:00:00', email = 'b@x', email_verified = 1 WHERE id = ?",
         admin_id_);
    exec("UPDATE users SET created_at = '2024-01-01 00:00:00', nickname = '小明' WHERE id = ?", user_id_);
    // The only note is in the trash, so note_count stays 0 and trash_count is 1, yet the user
    // still has a last_active time.
    db_->insert_note({.user_id = user_id_, .deleted_at = std::string("2024-05-01 10:00:00")});
    exec("UPDATE notes SET updated_at = '2024-05-01 10:00:00'");
    exec("INSERT INTO uploaded_images (user_id, filename, size) VALUES (?, 'a.png', 1234)", user_id_);
    auto r = get("/api/admin/users");
    ASSERT_EQ(r.status, 200);
    std::string name = scalar<std::string>("SELECT username FROM users WHERE id = ?", user_id_);
    std::string first = "{\"id\":" + std::to_string(user_id_) + ",\"username\":\"" + name +
                        "\",\"nickname\":\"小明\",\"email\":null,\"email_verified\":0,\"created_at\":\"2024-01-01T00:00:"
                        "00\",\"note_count\":0,\"trash_count\":1,\"storage_bytes\":\"1234\",\"last_active\":\"2024-05-"
                        "01T10:00:00\"}";
    // Only the start of the body is compared. The extra character in the length is the opening
    // bracket; below, the 2 stands for the bracket and the comma between the rows.
    EXPECT_EQ(r.body.substr(0, first.size() + 1), "[" + first) << r.body;
    std::string admin_name = scalar<std::string>("SELECT username FROM users WHERE id = ?", admin_id_);
    // The nickname is whatever the fixture's insert stored. The database renders it as a quoted
    // JSON string or as the word null, so it can be spliced into the expected text unchanged.
    std::string admin_nick =
        scalar<std::string>("SELECT IFNULL(JSON_QUOTE(nickname), 'null') FROM users WHERE id = ?", admin_id_);
    // An account without images or notes shows storage_bytes as the string "0" and last_active as
    // null, so neither field is left out.
    std::string second = "{\"id\":" + std::to_string(admin_id_) + ",\"username\":\"" + admin_name +
                         "\",\"nickname\":" + admin_nick +
                         ",\"email\":\"b@x\",\"email_verified\":1,\"created_at\":\"2024-01-02T00:00:00\","
                         "\"note_count\":0,\"trash_count\":0,\"storage_bytes\":\"0\",\"last_active\":null}";
    EXPECT_EQ(r.body.substr(0, first.size() + second.size() + 2), "[" + first + "," + second) << r.body;
    EXPECT_NE(r.body.find(R"("email":"b@x","email_verified":1,)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("storage_bytes":"0","last_active":null})"), std::string::npos);
}

TEST_F(AdminConsole, ProfileFigures) {
    // The whole answer of a user with nothing: counts 0, byte totals quoted, times null, in the console's order.
    auto whole = get("/api/admin/users/" + std::to_string(user_id_) + "/profile");
    // Comparing the raw text pins key order and value types, which a parsed object would hide.
    // login_count is 0 although tokens are in use, because the fixture's tokens have no session
    // row.
    EXPECT_EQ(whole.body,
              R"({"note_count":0,"trash_count":0,"pinned_count":0,"collected_count":0,"collect_pending":0,)"
              R"("later_unread":0,"archived_count":0,"version_count":0,"snapshot_count":0,"folder_count":0,)"
              R"("image_count":0,"image_bytes":"0","attachment_count":0,"attachment_bytes":"0",)"
              R"("plugin_sub_total":0,"plugin_sub_active":0,"trial_claimed":0,"plugin_installed":0,"ai_calls":0,)"
              R"("ai_tokens":0,"ai_prompt_tokens":0,"ai_completion_tokens":0,"share_count":0,"share_views":0,)"
              R"("share_likes":0,"collab_joined":0,"following":0,"followers":0,"books_done":0,"reading_total":0,)"
              R"("habit_count":0,"habit_checkins":0,"book_sources":0,"login_count":0,"first_login":null,)"
              R"("last_note_active":null,"last_ai_active":null,"active_days_30d":0,"points":0})");
    auto zero = get_json("/api/admin/users/" + std::to_string(user_id_) + "/profile");
    EXPECT_EQ(zero.at("image_bytes").as_string(), "0");
    EXPECT_EQ(zero.at("attachment_bytes").as_string(), "0");
    EXPECT_TRUE(zero.at("first_login").is_null());
    EXPECT_TRUE(zero.at("last_ai_active").is_null());
    // The count catches a field added or dropped. A boost::json object keeps insertion order, so
    // begin() is the first key of the answer.
    EXPECT_EQ(zero.as_object().size(), 39u);
    EXPECT_EQ(zero.as_object().begin()->key(), "note_count");

    // A live note with origin web and an empty process_status counts as collected and also as
    // pending. The second note is deleted and shows only in trash_count.
    db_->insert_note({.user_id = user_id_, .origin = "web", .process_status = ""});
    db_->insert_note({.user_id = user_id_, .deleted_at = std::string("2024-05-01 10:00:00")});
    exec("UPDATE users SET points = 42 WHERE id = ?", user_id_);
    exec("INSERT INTO ai_calls (user_id, prompt_tokens, completion_tokens, total_tokens, created_at) "
         "VALUES (?, 10, 5, 15, '2024-06-01 08:00:00')",
         user_id_);
    // A null expires_at means that the plugin doesn't lapse, while the other row ended a day ago:
    // total 2, active 1.
    exec("INSERT INTO user_plugins (user_id, plugin_id, expires_at) VALUES (?, 'a', NULL), (?, 'b', NOW() - INTERVAL 1 DAY)", user_id_,
         user_id_);
    // The session is already revoked but still counts as a login, so login_count is a history and
    // not the number of open sessions.
    db_->insert_session({.user_id = user_id_, .sid_hash = std::string(64, 'a'), .revoked = true});
    auto j = get_json("/api/admin/users/" + std::to_string(user_id_) + "/profile");
    EXPECT_EQ(j.at("note_count").as_int64(), 1);
    EXPECT_EQ(j.at("trash_count").as_int64(), 1);
    EXPECT_EQ(j.at("collected_count").as_int64(), 1);
    EXPECT_EQ(j.at("collect_pending").as_int64(), 1);
    EXPECT_EQ(j.at("ai_tokens").as_int64(), 15);
    EXPECT_EQ(j.at("ai_prompt_tokens").as_int64(), 10);
    EXPECT_EQ(j.at("last_ai_active").as_string(), "2024-06-01T08:00:00");
    EXPECT_EQ(j.at("plugin_sub_total").as_int64(), 2);
    EXPECT_EQ(j.at("plugin_sub_active").as_int64(), 1);
    EXPECT_EQ(j.at("login_count").as_int64(), 1);
    EXPECT_EQ(j.at("active_days_30d").as_int64(), 1);
    EXPECT_EQ(j.at("points").as_int64(), 42);

    // An unknown number reaches the lookup and gets a JSON 404. Text that isn't a number fails
    // earlier, on the path itself, with a plain text 400.
    auto missing = get("/api/admin/users/999999999/profile");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"用户不存在"})");
    auto bad = get("/api/admin/users/abc/profile");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u);
}

class AdminReset : public test::AdminTest {
protected:
    // Signs in through the real route, which leaves a session row, unlike token_for. Any status
    // but 200 gives an empty string, so callers test empty() for a refused login.
    std::string login(const std::string& name, const std::string& password) {
        boost::json::object o{{"username", name}, {"password", password}};
        auto r = send(TestRequest("POST", "/api/auth/login").json(boost::json::serialize(o)), std::nullopt);
        if (r.status != 200) return {};
        return std::string(boost::json::parse(r.body).at("token").as_string());
    }
};

TEST_F(AdminReset, TemporaryPasswordReplacesTheOldOne) {
    // Without a nickname the answer falls back to the username and masks it, keeping the first
    // three and last four characters: 13812345678 becomes 138****5678.
    exec("UPDATE users SET nickname = NULL, username = '13812345678' WHERE id = ?", user_id_);
    std::string old_token = login("13812345678", kPassword);
    ASSERT_FALSE(old_token.empty());
    // The token must be shown to work before the reset, or the 401 further down would prove
    // nothing.
    ASSERT_EQ(send(TestRequest("GET", "/api/auth/me"), old_token).status, 200);

    auto r = post("/api/admin/users/" + std::to_string(user_id_) + "/reset-password");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = boost::json::parse(r.body);
    EXPECT_EQ(r.body.rfind(R"({"message":"已重置 138****5678 的密码","username":"138****5678",)", 0), 0u)
        << r.body;
    std::string temp(j.at("temporary_password").as_string());
    ASSERT_EQ(temp.size(), 8u);
    EXPECT_EQ(r.body, R"({"message":"已重置 138****5678 的密码","username":"138****5678","temporary_password":")" +
                          temp + "\"}");
    // The letters i, l and o are left out in both cases, as are the digits 0 and 1, since they are
    // easily confused when read or typed.
    const std::string alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
    for (char c : temp) EXPECT_NE(alphabet.find(c), std::string::npos) << temp;

    EXPECT_EQ(send(TestRequest("GET", "/api/auth/me"), old_token).status, 401);
    // This has to be counted before the sign-in with the temporary password, which opens a new
    // session.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_sessions WHERE user_id = ? AND revoked_at IS NULL", user_id_), 0);
    EXPECT_TRUE(login("13812345678", kPassword).empty());
    EXPECT_FALSE(login("13812345678", temp).empty());

    EXPECT_EQ(post("/api/admin/users/999999999/reset-password").status, 404);
}

// The reset has to be all or nothing: if the sessions can't be revoked, the password and the token
// version must stay as they were.
TEST_F(AdminReset, FailedRevocationChangesNothing) {
    std::string name = scalar<std::string>("SELECT username FROM users WHERE id = ?", user_id_);
    // The login creates the session row that the reset will update. A row trigger fires only for
    // rows touched, so without it the reset would succeed.
    ASSERT_FALSE(login(name, kPassword).empty());
    exec("CREATE TRIGGER admin_test_no_revoke BEFORE UPDATE ON login_sessions FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    auto r = post("/api/admin/users/" + std::to_string(user_id_) + "/reset-password");
    // The trigger belongs to the table and outlives the test and the DELETEs of SetUp, so it is
    // dropped before anything is checked.
    exec("DROP TRIGGER admin_test_no_revoke");
    EXPECT_EQ(r.status, 500);
    // The caller gets a general message; the database's own text, 'forced', doesn't appear.
    EXPECT_EQ(r.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_EQ(scalar("SELECT token_version FROM users WHERE id = ?", user_id_), 0);
    EXPECT_FALSE(login(name, kPassword).empty());
}

}  // namespace
}  // namespace pagelark
