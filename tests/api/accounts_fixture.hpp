/*
 * Prepares a database handle, a private upload folder and a router with the account routes before
 * each test, then offers helpers that insert users and send requests. Requests take one path:
 * login() and post_json() build a request, send() adds the bearer token and peer address, and
 * call() runs it against router_. token_of() signs in with kPassword, the password new_user()
 * hashes by default. The helpers rely on db_, state_ and router_, which are filled in by SetUp().
 */
#pragma once
// Shared set-up of the account tests: a fresh AppState per test (so limiter
// windows never leak between tests), the account routers, and users whose
// passwords are bcrypt hashes of cost 4 so that checks stay fast.
#include <crypt.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/router.hpp"
#include "path_settings.hpp"
#include "routers/accounts.hpp"
#include "routers/accounts_misc.hpp"
#include "routers/accounts_points.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "process.hpp"
#include "state_fwd.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

// A bcrypt hash made with libxcrypt directly (not our hash_password), at a
// cheap cost.
inline std::string cheap_bcrypt(const std::string& password, int cost = 4) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libxcrypt draws the salt from the operating system, so two
    // calls with one password give different hashes. Bcrypt takes no cost below 4.
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("gensalt");
    // crypt_data is large, so it lives on the heap; make_unique also zeroes it, as crypt_rn
    // expects of a fresh work area.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') throw std::runtime_error("crypt");
    // out points into data, so the hash is copied into the returned string before data is freed.
    return out;
}

inline boost::json::value parse_json(const std::string& text) { return boost::json::parse(text); }

class AccountsTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "correct horse";

    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test_db();
        upload_dir_ = std::filesystem::temp_directory_path() / db_->unique_name("plk-accounts-up");
        std::filesystem::create_directories(upload_dir_);
        Config config;
        config.secret->secret_key = "accounts-test-secret";
        config.accounts->admin_username = db_->unique_name("Admin");
        config.paths->upload_dir = upload_dir_;
        config.paths->data_dir = upload_dir_ / "data";
        // Runs after the defaults and before the state is built, so an override can replace the
        // values above and the routers see the result.
        configure(config);
        state_ = build_test_app(config).state;
        routers::add_accounts_routes(router_, state_);
        routers::add_accounts_misc_routes(router_, state_);
        routers::add_accounts_points_routes(router_, state_);
    }
    void TearDown() override {
        std::error_code ec;
        // upload_dir_ is still empty if SetUp stopped early. The error_code overload keeps a
        // failed clean-up from throwing.
        if (!upload_dir_.empty()) std::filesystem::remove_all(upload_dir_, ec);
    }
    // Tests that need other settings override this.
    virtual void configure(Config&) {}

    static const std::string& password_hash() {
        // Computed once per test program, so users with the default password share one hash and
        // salt.
        static const std::string h = cheap_bcrypt(kPassword);
        return h;
    }

    // Sets password_hash in both cases, so a hash placed in u is overwritten; pass a special one
    // as the second argument.
    std::int64_t new_user(NewUser u = {}, std::optional<std::string> hash = std::nullopt) {
        if (u.username.empty()) u.username = db_->unique_name("user");
        u.password_hash = hash ? *hash : password_hash();
        return db_->insert_user(u);
    }
    std::string name_of(std::int64_t id) {
        return db_->run(db_->pool().fetch_one<std::string>("SELECT username FROM users WHERE id = ?", id));
    }
    template <class T = std::int64_t, class... A>
    T scalar(std::string_view sql, A&&... args) {
        return db_->run(db_->pool().fetch_one<T>(sql, std::forward<A>(args)...));
    }

    TestResponse send(TestRequest req, std::optional<std::string> token = std::nullopt,
                      std::string ip = "203.0.113.7") {
        if (token) req.header("authorization", "Bearer " + *token);
        req.peer(ip);
        return call(router_, req);
    }
    TestResponse post_json(const std::string& path, const std::string& body,
                           std::optional<std::string> token = std::nullopt, std::string ip = "203.0.113.7") {
        return send(TestRequest("POST", path).json(body), std::move(token), std::move(ip));
    }
    TestResponse login(const std::string& name, const std::string& password, std::string ip = "203.0.113.7") {
        boost::json::object o{{"username", name}, {"password", password}};
        return post_json("/api/auth/login", boost::json::serialize(o), std::nullopt, std::move(ip));
    }
    // Signs in and returns the access token (fails the test otherwise).
    std::string token_of(const std::string& name, std::string ip = "203.0.113.7") {
        auto r = login(name, kPassword, std::move(ip));
        EXPECT_EQ(r.status, 200) << r.body;
        // EXPECT carries on after a failure, and ASSERT cannot be used in a function that returns
        // a value; hence the empty string.
        if (r.status != 200) return {};
        return std::string(parse_json(r.body).at("token").as_string());
    }

    TestDb* db_ = nullptr;
    std::filesystem::path upload_dir_;
    // The state's Process part; a test of an area's holder includes state.hpp.
    Process& process() const noexcept { return process_of(*state_); }
    std::shared_ptr<AppState> state_;
    http::Router router_;
};

}  // namespace pagelark::test
