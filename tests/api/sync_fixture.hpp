#pragma once
// Shared set-up of the sync tests: a fresh AppState per test with its clock
// pinned to a whole second, the sync router, users with tokens (with or
// without a login session), and small database helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "http/router.hpp"
#include "routers/sync.hpp"
#include "secret_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "process.hpp"
#include "state_fwd.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

inline std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

class SyncTest : public ::testing::Test {
protected:
    struct User : TestUser {
        std::optional<std::int64_t> session_id;
    };

    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test_db();
        Config config;
        config.secret->secret_key = "sync-test-secret";
        auto app = build_test_app(std::move(config), {routers::sync_router});
        state_ = app.state;
        router_ = std::move(app.router);
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        process().clock.pin(now);
    }

    // The app clock as +08:00 wall time, and as the text the answers use.
    WallTime now() const { return now_cst(process().clock); }
    std::string now_text(std::chrono::seconds shift = std::chrono::seconds(0)) const {
        return format_datetime(now() + shift);
    }
    // The same as a DATETIME literal for SQL written by the tests.
    std::string sql_time(std::chrono::seconds shift = std::chrono::seconds(0)) const {
        auto t = now_text(shift);
        t[10] = ' ';
        return "'" + t + "'";
    }

    // The database's clock, which stamps the notes and gives the sync
    // cursors (the app clock pinned above plays no part in them).
    WallTime db_now() { return db_->run(db_->pool().fetch_one<WallTime>("SELECT NOW(6)")); }
    static std::string server_time_of(const std::string& body) {
        auto at = body.rfind("\"server_time\":\"");
        if (at == std::string::npos) return {};
        at += 15;
        return body.substr(at, body.find('"', at) - at);
    }
    // Whether `server_time` is a cursor of the database's clock while a
    // request ran (`from` and `to`: db_now() before and after it): a second
    // before one of the seconds between.
    static ::testing::AssertionResult db_cursor_between(const std::string& server_time, WallTime from, WallTime to) {
        for (auto t = std::chrono::floor<std::chrono::seconds>(from); t <= to; t += std::chrono::seconds(1))
            if (format_datetime(t - std::chrono::seconds(1)) == server_time) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "server_time " << server_time << " is not a second before one from "
                                             << format_datetime(from) << " to " << format_datetime(to);
    }

    User user() {
        User u;
        static_cast<TestUser&>(u) = make_test_user(process().config.secret->secret_key, {}, "sync");
        return u;
    }
    // Another signed-in device of the same user, with its own session row.
    User device(const User& of, std::string device_name = "device") {
        User u;
        u.id = of.id;
        std::string sid = db_->unique_name("sid");
        auto sid_hash = services::sha256_hex(sid);
        u.session_id = db_->insert_session({.user_id = of.id, .sid_hash = sid_hash, .device = device_name});
        // Count the session as just touched, so no background touch of last_active_at races the
        // values the tests write.
        process().accounts->session_touches.with(sid_hash,
                                                 [](Process::Steady::time_point& t) { t = Process::Steady::now(); });
        u.token = test_token(process().config.secret->secret_key, u.id, {.session_id = sid});
        return u;
    }

    TestResponse send(std::string method, std::string target, const User& as,
                      std::optional<std::string> json = std::nullopt) {
        return send_as(router_, std::move(method), std::move(target), &as, std::move(json));
    }
    TestResponse post(std::string target, const User& as, std::string json) {
        return send("POST", std::move(target), as, std::move(json));
    }

    // A request whose answer names a sync cursor, checked to be one of the
    // database's clock while it ran; `cursor` is set to it.
    TestResponse post_for_cursor(std::string target, const User& as, std::string json, std::string& cursor) {
        const auto from = db_now();
        auto res = post(std::move(target), as, std::move(json));
        const auto to = db_now();
        cursor = server_time_of(res.body);
        EXPECT_TRUE(db_cursor_between(cursor, from, to)) << res.body.substr(0, 300);
        return res;
    }

    void exec(const std::string& sql) { db_->run(db_->pool().execute(sql)); }
    std::int64_t count(const std::string& sql) { return db_->run(db_->pool().fetch_one<std::int64_t>(sql)); }
    std::string text(const std::string& sql) {
        return db_->run(db_->pool().fetch_one<std::optional<std::string>>(sql)).value_or("<null>");
    }

    // A note of the user with a client reference and a stored time.
    std::int64_t note(const User& u, const std::string& ref, const std::string& updated_at, std::string title = "n",
                      std::optional<std::string> properties = std::nullopt) {
        auto id = db_->insert_note({.user_id = u.id, .title = std::move(title), .properties = std::move(properties)});
        exec("UPDATE notes SET client_ref = '" + ref + "', updated_at = '" + updated_at +
             "', created_at = '2024-01-01 08:00:00' WHERE id = " + std::to_string(id));
        return id;
    }

    TestDb* db_ = nullptr;
    // The state's Process part; a test of an area's holder includes state.hpp.
    Process& process() const noexcept { return process_of(*state_); }
    std::shared_ptr<AppState> state_;
    http::Router router_;
};

}  // namespace pagelark::test
