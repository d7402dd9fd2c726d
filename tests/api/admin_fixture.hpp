/*
 * Drives the application's router in process, against a real test database, and gives each test
 * the same starting point. SetUp writes a configuration, empties the tables, builds the state and
 * router from it, and only then inserts the two accounts and signs their tokens. Requests from
 * get, post and get_json all pass through send, which adds the token and calls the router. exec
 * and scalar go straight to the database, past the application, to prepare rows and to check what
 * a request left behind.
 */
#pragma once
// Shared set-up of the console tests: the whole assembled router over a
// fresh AppState, an administrator and an ordinary user with cheap bcrypt
// passwords, and emptied tables so that figures are exact.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts_fixture.hpp"
#include "app.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "process.hpp"
#include "state_fwd.hpp"
#include "static_files/site_settings.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

class AdminTest : public ::testing::Test {
protected:
    static constexpr const char* kSecret = "admin-console-secret";
    static constexpr const char* kPassword = "correct horse";

    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test_db();
        root_ = std::filesystem::temp_directory_path() / db_->unique_name("plk-admin");
        std::filesystem::create_directories(root_ / "data" / "uploads");
        Config c;
        c.paths->repo_root = root_;
        c.secret->secret_key = kSecret;
        c.accounts->admin_username = db_->unique_name("boss");
        c.paths->data_dir = root_ / "data";
        c.paths->upload_dir = root_ / "data" / "uploads";
        c.site->frontend_dist_dir = root_ / "frontend";
        c.site->website_dir = root_ / "website";
        // A derived test can change any setting here, after the defaults and before the state is
        // built. process() can't be used inside it, because state_ is still null.
        configure(c);
        // Totals are compared exactly, so a table that feeds a checked figure has to be listed
        // here, or rows of an earlier test would be counted.
        for (const char* t : {"users", "notes", "point_logs", "website_visits", "email_verifications", "feedbacks",
                              "login_sessions", "uploaded_images", "note_versions", "note_shares", "note_share_likes",
                              "note_comments", "snippets", "error_events", "template_usage", "user_plugins",
                              "categories", "storage_snapshots", "ai_calls"})
            exec(std::string("DELETE FROM ") + t);
        state_ = build_test_app(c).state;
        router_ = build_router(state_);
        // The row takes its name from the configured admin_username, and that match is what sets
        // this account apart from the ordinary one.
        admin_id_ =
            db_->insert_user({.username = process().config.accounts->admin_username, .password_hash = hash()});
        user_id_ = db_->insert_user({.username = db_->unique_name("someone"), .password_hash = hash()});
        admin_token_ = token_for(admin_id_);
        user_token_ = token_for(user_id_);
    }
    void TearDown() override {
        // With an error_code, a directory that can't be removed doesn't throw out of the teardown.
        // root_ is empty if SetUp stopped before choosing it.
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    virtual void configure(Config&) {}

    // The hash is computed on first use and then shared by both accounts and all later tests,
    // since bcrypt is slow by design.
    static const std::string& hash() {
        static const std::string h = cheap_bcrypt(kPassword);
        return h;
    }
    // A sign-in token without a session row.
    std::string token_for(std::int64_t uid, int version = 0) {
        return test_token(kSecret, uid, {.token_version = version});
    }

    void exec(const std::string& sql) { db_->run(db_->pool().execute(sql)); }
    template <class... A>
    void exec(const std::string& sql, A&&... args) {
        db_->run(db_->pool().execute(sql, std::forward<A>(args)...));
    }
    template <class T = std::int64_t, class... A>
    T scalar(std::string_view sql, A&&... args) {
        return db_->run(db_->pool().fetch_one<T>(sql, std::forward<A>(args)...));
    }

    // No token means an anonymous request without an authorization header. The request is taken by
    // value, so the caller's copy isn't changed.
    TestResponse send(TestRequest req, std::optional<std::string> token) {
        if (token) req.header("authorization", "Bearer " + *token);
        req.peer("203.0.113.9");
        return call(*router_, req);
    }
    TestResponse get(const std::string& target) { return send(TestRequest("GET", target), admin_token_); }
    TestResponse post(const std::string& target, const std::string& body = {}) {
        TestRequest r("POST", target);
        // An empty body is not sent as JSON at all.
        if (!body.empty()) r.json(body);
        return send(r, admin_token_);
    }
    boost::json::value get_json(const std::string& target) {
        auto r = get(target);
        // ASSERT can't be used in a function that returns a value, so a wrong status is recorded
        // and parsing goes on; a body that isn't JSON then throws.
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return boost::json::parse(r.body);
    }

    TestDb* db_ = nullptr;
    std::filesystem::path root_;
    // The state's Process part; a test of an area's holder includes state.hpp.
    Process& process() const noexcept { return process_of(*state_); }
    std::shared_ptr<AppState> state_;
    std::shared_ptr<const http::Router> router_;
    std::int64_t admin_id_ = 0;
    std::int64_t user_id_ = 0;
    std::string admin_token_;
    std::string user_token_;
};

}  // namespace pagelark::test
