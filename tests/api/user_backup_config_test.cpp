// The user backup settings routes against the test database: defaults, the
// first save and partial updates, the 422 lists of the body readers, the
// sealed password (never answered, never in clear in the row) and the status.
#include <gtest/gtest.h>

#include "routers/user_backup.hpp"
#include "secret_settings.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::call;
using test::test_db;
using test::TestRequest;
using test::TestResponse;

// Drives the user backup settings routes through a router built for the test, then compares the
// JSON answers with what the user_backups row holds. SetUp makes a new user and a token; send puts
// that token on a request, and stored_password reads the column directly, past the routes. Within
// a test the steps lean on one another, since many expectations describe the row the step before
// left. The sealing and loading functions are also called directly, with the config and state the
// routes use.
class UserBackupConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands first because insert_user below already needs the database.
        PAGELARK_REQUIRE_TEST_DB();
        Config config;
        config.secret->secret_key = "user-backup-config-test-secret";
        // config is moved away here, so the signing key is read back through state_->config
        // afterwards.
        auto app = test::build_test_app(std::move(config), {routers::user_backup_router});
        state_ = app.state;
        router_ = std::move(app.router);
        uid_ = test_db().insert_user({.username = test_db().unique_name("ubc")});
        // The token's time comes from the app's clock, in whole seconds since the epoch, so token
        // and app agree on what now is.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(state_->clock.now_utc().time_since_epoch()).count();
        token_ = test::test_token(state_->config.secret->secret_key, uid_,
                                  {.token_version = std::nullopt, .now_unix = now});
    }

    TestResponse send(std::string method, std::string target, std::optional<std::string> body = {}) {
        const test::TestUser as{uid_, token_};
        return test::send_as(router_, std::move(method), std::move(target), &as, std::move(body));
    }
    // Returns the column as stored, still sealed. It is called only after a PUT has made the row.
    std::string stored_password() {
        return test_db().run(test_db().pool().fetch_one<std::string>(
            "SELECT webdav_password FROM user_backups WHERE user_id = ?", uid_));
    }

    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::int64_t uid_ = 0;
    std::string token_;
};

// The status of a user with no run yet. It serves both as the whole answer of the status route and
// as the "status" value inside a config answer, so both must write the same keys in the same
// order.
const std::string kNeverRan =
    R"({"running":false,"last_run_at":null,"last_success_at":null,"last_ok":false,"never_ran":true,)"
    R"("last_error":null,"last_size":null,"last_note_count":null,"last_counts":null,"history":[]})";

// Follows one row from absent to first save, empty saves, a change of host and a change of path.
// The steps cannot be reordered.
TEST_F(UserBackupConfigTest, DefaultsFirstSaveAndUpdates) {
    auto none = send("GET", "/api/user-backup/config");
    EXPECT_EQ(none.status, 200);
    // "status" is null while no row exists; after the first save the same key carries the
    // never-ran object.
    EXPECT_EQ(none.body,
              R"({"webdav_url":"","webdav_username":"","webdav_dir":"Pagelark-Backup","auto_enabled":false,)"
              R"("schedule_hour":3,"keep_count":10,"include_assets":false,"has_password":false,"configured":false,)"
              R"("status":null})");
    EXPECT_EQ(send("GET", "/api/user-backup/status").body, kNeverRan);
    // Both GETs answered from defaults, and neither may have inserted a row.
    EXPECT_EQ(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM user_backups WHERE user_id = ?", uid_)),
              0);

    // URL and username carry outer spaces that must go, the directory is blank and falls back to
    // its default, and "Yes" must be read as true.
    auto first = send("PUT", "/api/user-backup/config",
                      R"({"webdav_url": "  https://dav.example/remote/ ", "webdav_username": " u ",
                          "webdav_password": " p w ", "webdav_dir": "   ", "schedule_hour": 0, "auto_enabled": "Yes"})");
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body,
              R"({"webdav_url":"https://dav.example/remote/","webdav_username":"u","webdav_dir":"Pagelark-Backup",)"
              R"("auto_enabled":true,"schedule_hour":3,"keep_count":10,"include_assets":false,"has_password":true,)"
              R"("configured":true,"status":)" +
                  kNeverRan + "}");
    // The search text leaves out the password's outer spaces, so a trimmed copy would be found
    // too.
    EXPECT_EQ(first.body.find("p w"), std::string::npos);
    const std::string sealed = stored_password();
    EXPECT_TRUE(sealed.starts_with("plk1:")) << sealed;
    EXPECT_EQ(sealed.find("p w"), std::string::npos);
    // The row holds the 0 that was sent, though the answer above shows 3, the same hour a user
    // without a row sees.
    EXPECT_EQ(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                  "SELECT schedule_hour FROM user_backups WHERE user_id = ?", uid_)),
              0);
    auto row = test_db().run(services::user_backup::load_user_backup_config(*state_, CallerId{uid_}));
    // An ASSERT, since row is dereferenced on the next line.
    ASSERT_TRUE(row);
    // Loading opens the sealed text. The outer spaces are still there: unlike the URL and
    // username, a password is not trimmed.
    EXPECT_EQ(row->webdav_password, " p w ");

    // Empty and all-null bodies change nothing.
    EXPECT_EQ(send("PUT", "/api/user-backup/config", "{}").body, first.body);
    EXPECT_EQ(send("PUT", "/api/user-backup/config", R"({"webdav_url": null, "keep_count": null})").body, first.body);
    // Sealing draws a new nonce each time, so an equal string shows the password was not sealed
    // again, which a check of the opened text would miss.
    EXPECT_EQ(stored_password(), sealed);

    // A new host without a new password: the saved password does not follow it.
    auto moved = send("PUT", "/api/user-backup/config", R"({"webdav_url": "https://other.example/", "keep_count": "7"})");
    // keep_count was sent as the string "7" and is answered as a number.
    EXPECT_NE(moved.body.find(R"("keep_count":7,"include_assets":false,"has_password":false)"), std::string::npos)
        << moved.body;
    EXPECT_EQ(stored_password(), "");
    // No URL in this body, so the host stays other.example and the new password belongs to it.
    auto same_host = send("PUT", "/api/user-backup/config",
                          R"({"webdav_password": "secret", "webdav_dir": "/"})");
    EXPECT_NE(same_host.body.find(R"("webdav_dir":"/")"), std::string::npos);
    // Only the path changes, the host does not, so the password stays.
    auto path_only = send("PUT", "/api/user-backup/config", R"({"webdav_url": "https://other.example/sub/"})");
    EXPECT_NE(path_only.body.find(R"("has_password":true)"), std::string::npos) << path_only.body;
    auto target = services::user_backup::webdav_target_from_config(
        *test_db().run(services::user_backup::load_user_backup_config(*state_, CallerId{uid_})));
    // The directory "/" is answered as typed but becomes an empty remote_dir in the target.
    EXPECT_EQ(target.remote_dir, "");
    EXPECT_EQ(target.password, "secret");
}

// Details are compared as whole text, so key order, wording and the echoed input all count.
TEST_F(UserBackupConfigTest, BodyIssues) {
    struct Case {
        std::string body;
        std::string detail;
    };
    // 250 letters and 6 spaces make 256 characters, one over the limit of 255. Trimmed it would
    // fit, so the case shows that length is counted before trimming. The quotes are JSON syntax
    // and do not count.
    const std::string long_url = "\"" + std::string(250, 'u') + "      \"";
    // 24 and 0 lie just outside the ranges for the hour and the count. The cases with two bad
    // fields show that reading goes on after the first fault and lists both.
    std::vector<Case> cases{
        {"[]", R"([{"input":[],"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_type"}])"},
        {R"({"schedule_hour": 24})",
         R"([{"ctx":{"le":23},"input":24,"loc":["body","schedule_hour"],"msg":"Input should be less than or equal to 23","type":"less_than_equal"}])"},
        {R"({"keep_count": 0})",
         R"([{"ctx":{"ge":1},"input":0,"loc":["body","keep_count"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
        {R"({"schedule_hour": 7.5})",
         R"([{"input":7.5,"loc":["body","schedule_hour"],"msg":"Input should be a valid integer, got a number with a fractional part","type":"int_from_float"}])"},
        {R"({"schedule_hour": "7h"})",
         R"([{"input":"7h","loc":["body","schedule_hour"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}])"},
        {R"({"keep_count": [1]})",
         R"([{"input":[1],"loc":["body","keep_count"],"msg":"Input should be a valid integer","type":"int_type"}])"},
        {R"({"auto_enabled": "2", "include_assets": 2})",
         R"([{"input":"2","loc":["body","auto_enabled"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"},)"
         R"({"input":2,"loc":["body","include_assets"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"}])"},
        {R"({"webdav_url": )" + long_url + R"(, "webdav_username": 5})",
         R"([{"ctx":{"max_length":255},"input":)" + long_url +
             R"(,"loc":["body","webdav_url"],"msg":"String should have at most 255 characters","type":"string_too_long"},)"
             R"({"input":5,"loc":["body","webdav_username"],"msg":"Input should be a valid string","type":"string_type"}])"},
    };
    for (const auto& c : cases) {
        auto r = send("PUT", "/api/user-backup/config", c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, R"({"detail":)" + c.detail + "}") << c.body;
    }
    // Only the text around the parser's message is checked, so its wording may differ.
    auto broken = send("PUT", "/api/user-backup/config", "{");
    EXPECT_EQ(broken.status, 422);
    EXPECT_TRUE(broken.body.starts_with(R"({"detail":[{"ctx":{"error":")")) << broken.body;
    EXPECT_NE(broken.body.find(R"(,"input":null,"loc":["body",1],"msg":"JSON decode error","type":"json_invalid"}]})"),
              std::string::npos)
        << broken.body;
    // None of the refused bodies may have left a row.
    EXPECT_EQ(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM user_backups WHERE user_id = ?", uid_)),
              0);

    // Lax values that pass.
    auto ok = send("PUT", "/api/user-backup/config",
                   R"({"schedule_hour": "7", "keep_count": 7.0, "auto_enabled": "on", "include_assets": 1})");
    EXPECT_NE(ok.body.find(R"("auto_enabled":true,"schedule_hour":7,"keep_count":7,"include_assets":true)"),
              std::string::npos)
        << ok.body;
}

// No row is involved here, so the ids 7 and 8 need not belong to real users.
TEST_F(UserBackupConfigTest, SealedPasswords) {
    const Config& c = state_->config;
    namespace ub = services::user_backup;
    std::string sealed = ub::seal_webdav_password(c, CallerId{7}, "pässword");
    EXPECT_NE(sealed, ub::seal_webdav_password(c, CallerId{7}, "pässword"));  // a fresh nonce each time
    EXPECT_EQ(ub::open_webdav_password(c, CallerId{7}, sealed), "pässword");
    EXPECT_EQ(ub::open_webdav_password(c, CallerId{8}, sealed), "");  // another user's row
    // Text without the plk1: prefix is handed back unchanged.
    EXPECT_EQ(ub::open_webdav_password(c, CallerId{7}, "plain"), "plain");
    // With the prefix but an unreadable rest, the result is empty and not the raw text.
    EXPECT_EQ(ub::open_webdav_password(c, CallerId{7}, "plk1:%%%"), "");
    EXPECT_EQ(ub::seal_webdav_password(c, CallerId{7}, ""), "");
    Config other = c;
    // With this key set, text sealed under c no longer opens, while text both sealed and opened
    // under other does.
    other.user_backup->user_backup_seal_key = "a separate key";
    EXPECT_EQ(ub::open_webdav_password(other, CallerId{7}, sealed), "");
    EXPECT_EQ(ub::open_webdav_password(other, CallerId{7}, ub::seal_webdav_password(other, CallerId{7}, "x")), "x");
}

TEST_F(UserBackupConfigTest, StatusOfARow) {
    // The save creates the row that the UPDATE below needs to find.
    send("PUT", "/api/user-backup/config", R"({"webdav_url": "https://dav.example/"})");
    test_db().run(test_db().pool().execute(
        "UPDATE user_backups SET running = 1, last_status = 'failed', last_error = 'x', last_run_at = "
        "'2024-05-06 09:02:03', last_history = '[{\"ok\": false, \"counts\": {\"b\": 1, \"a\": 2}}, {}]' "
        "WHERE user_id = ?",
        uid_));
    // last_counts was not set by the UPDATE: it comes from the history. Object keys come back
    // sorted, so b, a turns into a, b, and an empty entry stays as {}.
    EXPECT_EQ(send("GET", "/api/user-backup/status").body,
              R"({"running":true,"last_run_at":"2024-05-06T09:02:03","last_success_at":null,"last_ok":false,)"
              R"("never_ran":false,"last_error":"x","last_size":null,"last_note_count":null,"last_counts":{"a":2,"b":1},)"
              R"("history":[{"counts":{"a":2,"b":1},"ok":false},{}]})");
    // Valid JSON, but an object and not a list: it reads as an empty history, and last_counts
    // becomes null with it.
    test_db().run(test_db().pool().execute("UPDATE user_backups SET last_history = '{\"not\": 1}' WHERE user_id = ?", uid_));
    auto s = send("GET", "/api/user-backup/status").body;
    EXPECT_NE(s.find(R"("last_counts":null,"history":[]})"), std::string::npos) << s;
}

}  // namespace
}  // namespace pagelark
