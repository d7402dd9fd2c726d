/*
 * Tests the second lock on the admin console: a signed-in administrator sends the entry password,
 * receives a signed console token, and presents it in the x-admin-access header until it expires
 * or is locked. The fixture puts the real routes and a small probe route on one router, so a token
 * from unlock can be tried at once against a guarded route. Tests steer the behaviour by changing
 * the shared state between requests: the configuration, the pinned clock, the instance name and
 * the account row. Expected times and rate-limit answers are exact because the clock moves only
 * when a test moves it. Most of the tests need the test database, and the forwarding test also
 * opens a loopback socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "extractors/auth.hpp"
#include "http/router.hpp"
#include "path_settings.hpp"
#include "routers/admin_access.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/proxy/python_settings.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::call;
using test::TestRequest;
using test::TestResponse;

// Signs both the sign-in tokens and the console tokens, so a sign-in token has a valid signature
// when sent as a console token and has to be refused by its claims.
constexpr std::string_view kSecret = "console-test-secret";
// Base of the expected times. Eight hours later is 1714550400, printed as 16:00:00 because the
// console shows times at UTC+8.
constexpr std::int64_t kNow = 1'714'521'600;  // 2024-05-01T00:00:00Z
constexpr std::string_view kLocked = R"({"detail":"后台已锁定，请先输入进入密码"})";

std::string b64(std::string_view text) { return services::base64url_encode(text); }

// Builds header.payload.signature, where the HMAC covers the two encoded parts and the dot between
// them. Both JSON texts are taken as given, so a test can sign claims that the service itself
// would not issue.
std::string signed_console_token(std::string_view header_json, std::string_view payload_json,
                                 std::string_view secret = kSecret) {
    std::string input = b64(header_json) + "." + b64(payload_json);
    return input + "." + b64(services::hmac_sha256(secret, input));
}

// Goes through the JSON library so that quotes and backslashes in a password are escaped.
std::string json_str(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

// One HTTP exchange on 127.0.0.1: keeps the request bytes, answers 200.
class FakeUpstream {
public:
    // Binds to port 0 so the system picks a free port, then asks for the number it got. The socket
    // is listening before the constructor returns, so a client that connects before the thread
    // reaches accept waits in the backlog.
    FakeUpstream() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before anyone has connected.
            if (c < 0) return;
            char buf[4096];
            // The headers may arrive in several pieces, so reading goes on until the blank line
            // that ends them, or until the peer closes or an error occurs.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, static_cast<std::size_t>(n));
            }
            // The length passed to send leaves out the terminating zero of the literal, so that
            // the two bytes of Content-Length are exactly "{}".
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            ::send(c, answer, sizeof answer - 1, 0);
            ::close(c);
        });
    }
    // On Linux the shutdown wakes a thread still blocked in accept; without it the join could wait
    // for ever. The join itself is required, since destroying a joinable std::thread terminates
    // the program.
    ~FakeUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Valid once the exchange is over.
    std::string wait_request() {
        // Waits for the thread to end, after which request_ can be read without a lock. If no
        // client ever connects, this blocks. A second call finds nothing to join and returns the
        // same text.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Started in the constructor's body, when request_ already exists. Starting it in the member
    // initialisers would let it run before request_, declared below, is constructed.
    std::thread thread_;
    std::string request_;
};

// Fixture with one administrator, signed in at token version 2, and a console locked by a plain
// password. The send helper puts auth_ on each request, so a test changes identity by assigning to
// auth_.
class AdminAccess : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test::test_db();
        Config config;
        config.secret->secret_key = std::string(kSecret);
        // The administrator is the account whose username matches this setting, so the row
        // inserted below must use the same name. A unique name keeps tests that share the database
        // apart.
        config.accounts->admin_username = db.unique_name("root");
        config.admin->admin_access_password = "open sesame";
        config.admin->admin_access_instance = "inst-a";
        config.paths->data_dir = std::filesystem::temp_directory_path() / db.unique_name("plk-console");
        state_ = test::build_test_app(config).state;
        // Must agree with the time that sign_in puts into its tokens, and with the expected expiry
        // strings.
        state_->clock.pin(Clock::time_point(std::chrono::seconds(kNow)));
        // Version 2 leaves room for a test to present a console token from the older version 1.
        admin_id_ = db.insert_user({.username = state_->config.accounts->admin_username, .token_version = 2});
        auth_ = "Bearer " + sign_in(admin_id_, 2);

        routers::add_admin_access_routes(router_, state_);
        auto st = state_;
        // Stands in for any guarded admin route: the extractor ends the request before the 200
        // when the caller is no administrator or the console is locked, so the status alone shows
        // whether the gate let it through.
        router_.get("/api/admin/probe", http::open_handler([st](http::Request& req) -> Task<http::Response> {
            co_await extractors::extract_admin_user(*st, req);
            co_return http::Response::json("{}");
        }));
    }

    // The version is passed by hand, so after a test raises token_version in the row it has to
    // sign in again with the new number.
    std::string sign_in(std::int64_t uid, int ver) {
        return test::test_token(kSecret, uid, {.token_version = ver, .now_unix = kNow});
    }
    // An absent access value leaves the x-admin-access header out altogether, which is a different
    // request from one with a blank header.
    TestResponse send(std::string method, std::string path, std::optional<std::string> access = std::nullopt,
                      std::optional<std::string> body = std::nullopt) {
        TestRequest req(std::move(method), std::move(path));
        req.header("authorization", auth_);
        if (access) req.header("x-admin-access", *access);
        if (body) req.json(*body);
        return call(router_, req);
    }
    TestResponse unlock(std::string_view password) {
        return send("POST", "/api/admin/access/unlock", std::nullopt, R"({"password":)" + json_str(password) + "}");
    }
    TestResponse status(std::optional<std::string> access = std::nullopt) {
        return send("GET", "/api/admin/access/status", std::move(access));
    }
    TestResponse probe(std::optional<std::string> access) { return send("GET", "/api/admin/probe", std::move(access)); }
    std::string token_of(const TestResponse& r) {
        // The text is copied into the returned string before the parsed temporary goes away. A
        // refusal has no token member, so at() throws there; check the status first where a
        // refusal is possible.
        return boost::json::parse(r.body).as_object().at("token").as_string().c_str();
    }
    // The x-admin-locked header sets this 403 apart from the one for an account without admin
    // rights, which lacks it.
    void expect_locked(const TestResponse& r, const char* what) {
        EXPECT_EQ(r.status, 403) << what;
        EXPECT_EQ(r.header("x-admin-locked"), "1") << what;
        EXPECT_EQ(r.body, kLocked) << what;
    }
    // A console payload for the admin with one member replaced.
    std::string payload(std::string_view typ = "admin_access", std::string_view inst = "inst-a", int ver = 2,
                        std::int64_t exp = kNow + 3600, std::optional<std::int64_t> sub = std::nullopt) {
        // The subject falls back to admin_id_ here because a default argument cannot name a
        // non-static member. The token carries sub as text but ver as a number, and the "ver as
        // text" case relies on that difference.
        return R"({"typ":")" + std::string(typ) + R"(","sub":")" + std::to_string(sub.value_or(admin_id_)) +
               R"(","ver":)" + std::to_string(ver) + R"(,"inst":")" + std::string(inst) +
               R"(","jti":"0123456789abcdef","iat":)" + std::to_string(kNow) + R"(,"exp":)" + std::to_string(exp) +
               "}";
    }

    // Shared with the route handlers, so a change to its configuration or clock takes effect at
    // the next request.
    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::int64_t admin_id_ = 0;
    std::string auth_;
};

// The text is the time at UTC+8, so 0 becomes 08:00 and -28800 becomes midnight. The last second
// with a four-digit year is 253402271999; one more gives an empty string. At the int64 maximum,
// adding the eight hours before checking the range would overflow.
TEST(FormatUnixCst, Table) {
    struct Case {
        std::int64_t secs;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T08:00:00"},
        {1'714'550'400, "2024-05-01T16:00:00"},
        {-28'800, "1970-01-01T00:00:00"},
        {253'402'271'999, "9999-12-31T23:59:59"},
        {253'402'272'000, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(services::format_unix_cst(c.secs), c.text) << c.secs;
}

// Follows one token through its life: locked, unlocked, locked again by its jti, then replaced by
// a token from a second unlock.
TEST_F(AdminAccess, UnlockStatusAndLockFlow) {
    EXPECT_EQ(status().body, R"({"configured":true,"unlocked":false,"expires_at":null,"ttl_hours":8})");
    expect_locked(probe(std::nullopt), "before unlock");

    auto r = unlock("open sesame");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token = token_of(r);
    EXPECT_EQ(r.body, R"({"expires_at":"2024-05-01T16:00:00","token":")" + token + R"(","ttl_hours":8,"unlocked":true})");
    EXPECT_EQ(r.header("content-type"), "application/json");

    // The token's own form: the fixed header and the claims in their order.
    auto claims = services::decode_admin_access_token(token, kSecret, kNow);
    ASSERT_TRUE(claims);
    EXPECT_EQ(token.substr(0, token.find('.')), services::kTokenHeaderPart);
    // The part between the first and the last dot is the payload.
    auto payload_part = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
    EXPECT_EQ(services::base64url_decode(payload_part),
              R"({"typ":"admin_access","sub":")" + std::to_string(admin_id_) + R"(","ver":2,"inst":"inst-a","jti":")" +
                  claims->jti + R"(","iat":1714521600,"exp":1714550400})");
    EXPECT_EQ(claims->jti.size(), 16u);

    EXPECT_EQ(probe(token).status, 200);
    EXPECT_EQ(status(token).body, R"({"configured":true,"unlocked":true,"expires_at":"2024-05-01T16:00:00","ttl_hours":8})");

    r = send("POST", "/api/admin/access/lock", token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"unlocked":false})");
    expect_locked(probe(token), "after lock");
    EXPECT_EQ(status(token).body, R"({"configured":true,"unlocked":false,"expires_at":null,"ttl_hours":8})");
    // A lock is remembered as the token's jti with its expiry, so the entry can be dropped once
    // the token would be refused for its age anyway.
    EXPECT_EQ(state_->admin->access.revoked.get(claims->jti), claims->exp);

    // Locking twice, or without a token, changes nothing and answers the same.
    EXPECT_EQ(send("POST", "/api/admin/access/lock", token).body, R"({"unlocked":false})");
    EXPECT_EQ(send("POST", "/api/admin/access/lock").body, R"({"unlocked":false})");
    EXPECT_EQ(send("POST", "/api/admin/access/lock", "not.a.token").body, R"({"unlocked":false})");
    // Still one entry: repeating the lock did not add a second, and the calls without a usable
    // token added none.
    EXPECT_EQ(state_->admin->access.revoked.size(), 1u);

    // A new unlock gives a new jti, unaffected by the lock.
    r = unlock("open sesame");
    ASSERT_EQ(r.status, 200);
    // The clock has not moved, so the two tokens share their times and differ through the jti.
    EXPECT_NE(token_of(r), token);
    EXPECT_EQ(probe(token_of(r)).status, 200);
}

TEST_F(AdminAccess, RevocationsAreSweptAtTheNextUnlockAfterTheyExpire) {
    auto first = token_of(unlock("open sesame"));
    send("POST", "/api/admin/access/lock", first);
    EXPECT_EQ(state_->admin->access.revoked.size(), 1u);
    // The sign-in token from SetUp has to outlive this jump, or the next unlock would answer 401.
    state_->clock.advance(std::chrono::hours(8));  // exactly at exp
    // An expired console token can no longer be locked.
    auto second = token_of(unlock("open sesame"));
    // The entry's expiry equals the present second and it is already gone, so reaching exp is
    // enough to be swept.
    EXPECT_EQ(state_->admin->access.revoked.size(), 0u);
    EXPECT_FALSE(services::lock_admin_access(state_->admin->access, kSecret, first, kNow + 8 * 3600));
    EXPECT_EQ(probe(second).status, 200);
}

TEST_F(AdminAccess, RefusedConsoleTokens) {
    auto& db = test::test_db();
    // The control for the cases below: if the helper's own form were refused, their refusals would
    // prove nothing.
    const std::string good = signed_console_token(R"({"alg":"HS256","typ":"JWT"})", payload());
    EXPECT_EQ(probe(good).status, 200);  // a well-made token passes

    // The various faults all give the same locked answer, which does not tell the caller what was
    // wrong with the token. A token is good while now is before exp, so exp equal to now is
    // refused. The short header without "typ" is not what fails the "missing jti" case, since a
    // token with that header is accepted for locking further down.
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"another instance", signed_console_token(R"({"alg":"HS256","typ":"JWT"})", payload("admin_access", "inst-b"))},
        {"kind access", signed_console_token(R"({"alg":"HS256","typ":"JWT"})", payload("access"))},
        {"older token version", signed_console_token(R"({"alg":"HS256","typ":"JWT"})", payload("admin_access", "inst-a", 1))},
        {"another account", signed_console_token(R"({"alg":"HS256","typ":"JWT"})",
                                                 payload("admin_access", "inst-a", 2, kNow + 3600, admin_id_ + 1))},
        {"exp equal to now", signed_console_token(R"({"alg":"HS256","typ":"JWT"})",
                                                  payload("admin_access", "inst-a", 2, kNow))},
        {"alg HS512", signed_console_token(R"({"alg":"HS512","typ":"JWT"})", payload())},
        {"other key", signed_console_token(R"({"alg":"HS256","typ":"JWT"})", payload(), "other")},
        {"missing jti", signed_console_token(R"({"alg":"HS256"})",
                                             R"({"typ":"admin_access","sub":")" + std::to_string(admin_id_) +
                                                 R"(","ver":2,"inst":"inst-a","iat":1,"exp":1900000000})")},
        {"ver as text", signed_console_token(R"({"alg":"HS256"})",
                                             R"({"typ":"admin_access","sub":")" + std::to_string(admin_id_) +
                                                 R"(","ver":"2","inst":"inst-a","jti":"j","iat":1,"exp":1900000000})")},
        {"sign-in token", sign_in(admin_id_, 2)},
        {"blank", "   "},
    };
    for (const auto& c : cases) expect_locked(probe(c.token), c.what);

    // A restart without a fixed instance voids every earlier token.
    auto issued = token_of(unlock("open sesame"));
    // The instance is compared when a token is presented, so changing it voids tokens already
    // issued and restoring it makes the same token good again.
    state_->admin->access.instance = "inst-after-restart";
    expect_locked(probe(issued), "after restart");
    state_->admin->access.instance = "inst-a";
    EXPECT_EQ(probe(issued).status, 200);

    // A password change raises the token version: the console token goes too.
    db.run(db.pool().execute("UPDATE users SET token_version = 3 WHERE id = ?", admin_id_));
    // The account row is cached; without this the old version 2 could still be used for the check.
    services::invalidate_user_cache(*state_, UserId{admin_id_});
    // A fresh sign-in token for version 3, so that the refusal comes from the console token and
    // not from the sign-in.
    auth_ = "Bearer " + sign_in(admin_id_, 3);
    expect_locked(probe(issued), "after password change");

    // Any correctly signed console token can be locked, whoever it names.
    const std::string foreign = signed_console_token(R"({"alg":"HS256"})", payload("admin_access", "inst-b"));
    // Locking checks signature, kind and expiry but not the instance, whereas the gate refuses
    // this same payload.
    EXPECT_TRUE(services::lock_admin_access(state_->admin->access, kSecret, foreign, kNow));
    EXPECT_FALSE(services::lock_admin_access(state_->admin->access, kSecret,
                                             signed_console_token(R"({"alg":"HS256"})", payload("access")), kNow));
}

// The comparison is exact, down to case and a trailing space. Length is counted in characters and
// not bytes: 200 times "密" is 600 bytes in UTF-8 and passes, while 201 are refused even though the
// configured password matches.
TEST_F(AdminAccess, UnlockPasswordChecks) {
    const std::string chinese200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "密";
        return s;
    }();
    struct Case {
        std::string configured;
        std::string entered;
        int status;
        std::string body;
    } cases[] = {
        {"open sesame", "open sesame ", 401, R"({"detail":"进入密码错误"})"},
        {"open sesame", "open sesam", 401, R"({"detail":"进入密码错误"})"},
        {"open sesame", "Open sesame", 401, R"({"detail":"进入密码错误"})"},
        {"open sesame", "", 422, R"({"detail":"密码长度需在 1~200 字符之间"})"},
        {chinese200, chinese200, 200, ""},
        {chinese200 + "密", chinese200 + "密", 422, R"({"detail":"密码长度需在 1~200 字符之间"})"},
    };
    for (const auto& c : cases) {
        state_->config.admin->admin_access_password = c.configured;
        state_->clock.advance(std::chrono::seconds(301));  // a fresh rate-limit window each time
        auto r = unlock(c.entered);
        EXPECT_EQ(r.status, c.status) << c.entered.size();
        // The successful case leaves its body out because the response holds a token with a new
        // jti.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.entered.size();
        }
    }
}

// Once a hash is set, the plain password no longer opens the console. The clock stands still here,
// and the four unlocks stay below the limit of five per window.
TEST_F(AdminAccess, HashSettingDecidesAlone) {
    const std::string hash = services::hash_password_blocking("hash secret");
    state_->config.admin->admin_access_password_hash = hash;  // the plain "open sesame" stays set
    EXPECT_EQ(unlock("open sesame").status, 401);
    EXPECT_EQ(unlock("hash secret").status, 200);

    state_->config.admin->admin_access_password.clear();
    // The hash alone is enough for the console to count as configured.
    EXPECT_EQ(status().body, R"({"configured":true,"unlocked":false,"expires_at":null,"ttl_hours":8})");
    EXPECT_EQ(unlock("hash secret").status, 200);

    // A value that is no bcrypt hash matches nothing: it gives an ordinary wrong-password answer,
    // neither a server error nor a comparison as plain text.
    state_->config.admin->admin_access_password_hash = "not-a-bcrypt-hash";
    auto r = unlock("not-a-bcrypt-hash");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"进入密码错误"})");
}

TEST_F(AdminAccess, UnlockIsLimitedToFivePerFiveMinutes) {
    // Successes and failures count alike.
    for (int i = 0; i < 5; ++i) {
        // Even attempts use the right password and odd ones a wrong one, made at 0, 1, 2, 3 and 4
        // seconds.
        EXPECT_EQ(unlock(i % 2 ? "wrong" : "open sesame").status, i % 2 ? 401 : 200) << i;
        state_->clock.advance(std::chrono::seconds(1));
    }
    auto r = unlock("open sesame");  // 5 s after the first attempt
    EXPECT_EQ(r.status, 429);
    // The first attempt leaves the window at 300 s and it is now 5 s, which leaves 295; the answer
    // adds one second.
    EXPECT_EQ(r.header("retry-after"), "296");
    EXPECT_EQ(r.body, R"({"detail":"操作过于频繁，请 296 秒后重试"})");

    // Only the attempts from seconds 1 to 4 remain, so one more fits. It also shows that the
    // refused attempt at 5 s was not recorded: with it there would be five, and the next unlock
    // would get 429.
    state_->clock.pin(Clock::time_point(std::chrono::seconds(kNow + 300)));  // the first attempt has left
    EXPECT_EQ(unlock("open sesame").status, 200);
    EXPECT_EQ(unlock("open sesame").status, 429);
}

// Anonymous sign-ins by the hundred thousand, each from a fresh /64, make
// windows of their own: the console's stays as it was.
TEST_F(AdminAccess, UnlockWindowStaysThroughAFloodOfAnonymousSignIns) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(unlock("wrong").status, 401) << i;
    for (std::size_t i = 0; i < 2 * services::kRateLimitKeys; ++i) {
        const std::string ip = "2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::1";
        // Goes straight to the limiter that the unlock route uses, with the same clock standing
        // still throughout.
        services::check_rate_limit(*state_->rate_limiter, services::address_limit_key("login", ip), 20, 60);
    }
    // With the three attempts before the flood this makes the fourth, and the next the fifth. Had
    // the console's window been dropped, the last unlock would still be within the limit.
    EXPECT_EQ(unlock("wrong").status, 401);
    EXPECT_EQ(unlock("open sesame").status, 200);
    EXPECT_EQ(unlock("open sesame").status, 429);
}

// A missing content type gives 415 even for a valid body, broken JSON gives 400, and JSON of the
// wrong shape gives 422.
TEST_F(AdminAccess, BodyRefusalsComeBeforeTheRateLimit) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string prefix;
    } cases[] = {
        {std::nullopt, R"({"password":"open sesame"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"password":)", 400, "Failed to parse the request body as JSON"},
        {"application/json", R"({"pass":"x"})", 422, "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"password":12})", 422, "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"password":null})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    // Two rounds of five requests go past the limit of five, so if refusals counted, the second
    // round would answer 429.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            TestRequest req("POST", "/api/admin/access/unlock");
            req.header("authorization", auth_);
            if (c.content_type) {
                req.body(c.body, *c.content_type);
            } else {
                req.body(c.body);
            }
            auto r = call(router_, req);
            EXPECT_EQ(r.status, c.status) << c.body;
            // Compares the beginning alone, since the parser's own details may follow.
            EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << r.body;
        }
    }
    // None of the ten refusals counted.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock("open sesame").status, 200) << i;
    EXPECT_EQ(unlock("open sesame").status, 429);
}

TEST_F(AdminAccess, WithoutAPasswordTheConsoleIsOpen) {
    state_->config.admin->admin_access_password.clear();
    // An open console is still reported as not unlocked: that flag is about a presented token, and
    // configured is what tells the two situations apart.
    EXPECT_EQ(status().body, R"({"configured":false,"unlocked":false,"expires_at":null,"ttl_hours":0})");
    EXPECT_EQ(probe(std::nullopt).status, 200);
    for (int i = 0; i < 5; ++i) {
        auto r = unlock("anything");
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, R"({"detail":"未配置后台进入密码"})");
    }
    // So the limit is checked before the handler looks at whether a password is set.
    EXPECT_EQ(unlock("anything").status, 429);  // the refused attempts counted
}

// A setting of 0 is raised to 1, so the token runs to 01:00 UTC, which is 09:00 at UTC+8.
TEST_F(AdminAccess, TtlBelowOneHourGivesOneHour) {
    state_->config.admin->admin_access_ttl_hours = 0;
    auto r = unlock("open sesame");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("expires_at":"2024-05-01T09:00:00")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("ttl_hours":1,)"), std::string::npos) << r.body;
}

TEST_F(AdminAccess, OnlyTheAdministratorAccount) {
    auto& db = test::test_db();
    auto other = db.insert_user({.username = db.unique_name("guest")});
    const std::string admin_auth = auth_;
    for (auto [method, path] : {std::pair{"GET", "/api/admin/access/status"}, std::pair{"POST", "/api/admin/access/unlock"},
                                std::pair{"POST", "/api/admin/access/lock"}}) {
        // Replaces the administrator's sign-in because send reads it from auth_; the original is
        // put back before the final unlocks.
        auth_ = "Bearer " + sign_in(other, 0);
        auto r = send(method, path, std::nullopt, R"({"password":"open sesame"})");
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, R"({"detail":"无后台管理权限"})") << path;
        EXPECT_EQ(r.header("x-admin-locked"), std::nullopt);

        // Built by hand, as send would add the authorization header.
        TestRequest anon(method, path);
        anon.json(R"({"password":"open sesame"})");
        r = call(router_, anon);
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.body, R"({"detail":"未登录，请先登录"})") << path;
    }
    // The guest's attempts did not reach the administrator's limit.
    auth_ = admin_auth;
    // Five successes use up the whole limit, so a single foreign attempt counted against the
    // administrator would turn the last one into 429.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock("open sesame").status, 200);
}

// Locking has to take effect on both sides: the request goes on to the other back end with the
// caller's two credentials, and the token is revoked here too.
TEST_F(AdminAccess, LockIsForwardedToThePythonBackEnd) {
    FakeUpstream upstream;
    state_->config.python->python_fallback_url = upstream.base();
    // Unlocking is not forwarded: the upstream serves a single connection, and the request it
    // records below is the lock.
    auto token = token_of(unlock("open sesame"));
    auto r = send("POST", "/api/admin/access/lock", token);
    EXPECT_EQ(r.body, R"({"unlocked":false})");
    const std::string seen = upstream.wait_request();
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /api/admin/access/lock HTTP/1.1");
    EXPECT_NE(seen.find("\r\nauthorization: " + auth_ + "\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nx-admin-access: " + token + "\r\n"), std::string::npos) << seen;
    EXPECT_LT(seen.find("authorization:"), seen.find("x-admin-access:"));
    EXPECT_EQ(seen.find("Content-Type"), std::string::npos) << seen;
    // The recorded bytes end with the blank line after the headers.
    EXPECT_EQ(seen.size(), seen.find("\r\n\r\n") + 4);  // no body
    expect_locked(probe(token), "locked here as well");
}

// The forward cannot reach a back end on this port, and the caller still gets the normal answer.
// No console token is sent either, so the lock has nothing to revoke.
TEST_F(AdminAccess, FailedForwardIsIgnored) {
    test::ReservedPort nothing_there;
    state_->config.python->python_fallback_url = "http://127.0.0.1:" + std::to_string(nothing_there.port());
    auto r = send("POST", "/api/admin/access/lock");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"unlocked":false})");
}

}  // namespace
}  // namespace pagelark
