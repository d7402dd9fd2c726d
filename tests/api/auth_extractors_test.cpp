/*
 * Tests how a request is turned into a signed-in user, an administrator and a client address. The
 * fixture builds an app state with a known secret and a pinned clock, adds an administrator and an
 * ordinary account, and registers probe routes that run one extractor and echo its result. The
 * tests send issued or hand-built tokens through these routes and read status and body. Sign-in is
 * checked first, then the account name, then the console lock, with a different refusal text at
 * each stage. Several tests change the state, its config or the database between requests and
 * expect later requests to follow.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "extractors/auth.hpp"
#include "http/router.hpp"
#include "path_settings.hpp"
#include "routers/admin_access.hpp"
#include "secret_settings.hpp"
#include "server_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::call;
using test::TestRequest;
using test::TestResponse;

// Both the secret in the app's config and the key the helpers sign with, so a hand-built token has
// a valid signature unless a case breaks it on purpose.
constexpr std::string_view kSecret = "extractor-test-secret";
constexpr std::int64_t kNow = 1'714'521'600;  // 2024-05-01T00:00:00Z
// Two texts share status 401: this one means that no usable bearer token was sent, the next that a
// token was read but refused.
constexpr std::string_view kNotSignedIn = R"({"detail":"未登录，请先登录"})";
constexpr std::string_view kExpired = R"({"detail":"登录已失效，请重新登录"})";

std::string b64(std::string_view text) { return services::base64url_encode(text); }

// A token from raw parts, signed correctly over exactly those parts.
std::string signed_parts(std::string_view header_part, std::string_view payload_part) {
    // The signature covers the two encoded parts and the dot between them, exactly as sent. A case
    // with an odd header or payload is therefore refused for that content and not for its
    // signature.
    std::string input = std::string(header_part) + "." + std::string(payload_part);
    return input + "." + b64(services::hmac_sha256(kSecret, input));
}
std::string signed_payload(std::string_view payload_json) {
    return signed_parts(services::kTokenHeaderPart, b64(payload_json));
}

// Requires the database in SetUp, so the tests built on it need not ask for it themselves. They
// reach the extractors through router_ and adjust behaviour through state_, which the handlers
// share.
class AuthExtractors : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test::test_db();
        Config config;
        config.secret->secret_key = std::string(kSecret);
        // The capital letter matters: a later test changes it in the setting to get a name that
        // differs in case alone.
        config.accounts->admin_username = db.unique_name("Admin");
        config.paths->data_dir = std::filesystem::temp_directory_path() / db.unique_name("plk-auth");
        state_ = test::build_test_app(config).state;
        // Token expiry is compared with this clock and not with real time, so the fixed timestamps
        // keep working.
        state_->clock.pin(Clock::time_point(std::chrono::seconds(kNow)));
        admin_id_ = db.insert_user({.username = state_->config.accounts->admin_username});
        // Version 3 makes the ver claim matter: a token without it is refused for this account,
        // while an account at version 0 accepts one.
        user_id_ = db.insert_user({.username = db.unique_name("reader"), .token_version = 3});

        // The handlers copy this shared_ptr, so they hold the state themselves and do not depend
        // on the fixture's this pointer.
        auto st = state_;
        // Open routes: each probe runs its extractor itself.
        router_.get("/probe/user", http::open_handler([st](http::Request& req) -> Task<http::Response> {
            auto who = co_await extractors::extract_auth_user(*st, req);
            boost::json::object o;
            o["id"] = who.user.id;
            // Both session fields are null for a token without a sid, which lets the tests tell a
            // plain token from one tied to a login session.
            o["session_id"] = who.session_id ? boost::json::value(who.session_id->value) : nullptr;
            o["sid"] = who.sid ? boost::json::value(who.sid->c_str()) : nullptr;
            co_return http::Response::json(boost::json::serialize(o));
        }));
        // Checks the account alone. The /probe/admin route below applies the console lock as well.
        router_.get("/probe/admin-account", http::open_handler([st](http::Request& req) -> Task<http::Response> {
            auto who = co_await extractors::require_admin_account(*st, req);
            co_return http::Response::json(std::to_string(who.user.id));
        }));
        router_.get("/probe/admin", http::open_handler([st](http::Request& req) -> Task<http::Response> {
            auto who = co_await extractors::extract_admin_user(*st, req);
            co_return http::Response::json(std::to_string(who.auth.user.id));
        }));
        // Needs no sign-in, so address handling can be tested by itself.
        router_.get("/probe/ip", http::open_handler([st](http::Request& req) -> Task<http::Response> {
            co_return http::Response::text(extractors::client_ip_text(*st, req));
        }));
        routers::add_admin_access_routes(router_, state_);
    }

    // Issued at the pinned time. To be accepted, ver must equal the account's current
    // token_version, and a sid must belong to a live session.
    std::string token_for(std::int64_t uid, int ver, std::optional<std::string> sid = std::nullopt) {
        return test::test_token(kSecret, uid, {.session_id = sid, .token_version = ver, .now_unix = kNow});
    }
    // A header left as nullopt is not sent, while an empty string is sent as an empty header. The
    // console lock test relies on this difference.
    TestResponse get(std::string_view path, std::optional<std::string> authorization,
                     std::optional<std::string> access = std::nullopt) {
        TestRequest req("GET", std::string(path));
        if (authorization) req.header("authorization", *authorization);
        if (access) req.header("x-admin-access", *access);
        return call(router_, req);
    }
    TestResponse as(const std::string& token, std::string_view path = "/probe/user") {
        return get(path, "Bearer " + token);
    }

    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::int64_t admin_id_ = 0;
    std::int64_t user_id_ = 0;
};

// Calls the parser directly, without the fixture or a database. The scheme is matched without case
// and must be followed by a space: a tab there fails, though a tab after that space is trimmed.
// Blanks inside stay, so "a b" is one token. A non-ASCII byte, DEL or a trailing CR LF makes the
// header count as having no token.
TEST(ReadBearerToken, Table) {
    struct Case {
        std::string value;
        std::optional<std::string> token;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER   abc", "abc"},
        {"  Bearer abc \t", "abc"},
        {"Bearer a b", "a b"},
        {"Bearer \tabc", "abc"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearer    ", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"Bearer t\xc3\xb6ken", std::nullopt},
        {"Bearer abc\x7f", std::nullopt},
        {"Bearer abc\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers h;
        h.add("authorization", c.value);
        EXPECT_EQ(extractors::read_bearer_token(h), c.token) << "[" << c.value << "]";
    }
    // Only the first header counts.
    http::Headers two;
    // The two spellings are deliberate: a lookup that compared names with case could pass over
    // this header and return abc from the next.
    two.add("Authorization", "Basic x");
    two.add("authorization", "Bearer abc");
    EXPECT_EQ(extractors::read_bearer_token(two), std::nullopt);
    EXPECT_EQ(extractors::read_bearer_token(http::Headers{}), std::nullopt);
}

// The last value carries a valid token under another scheme, so the scheme alone causes the
// refusal.
TEST_F(AuthExtractors, MissingOrUnreadableTokenIsNotSignedIn) {
    for (std::optional<std::string> value :
         {std::optional<std::string>{}, std::optional<std::string>{"Bearer"}, std::optional<std::string>{"Bearer\tabc"},
          std::optional<std::string>{"Token " + token_for(user_id_, 3)}}) {
        auto r = get("/probe/user", value);
        EXPECT_EQ(r.status, 401) << value.value_or("<none>");
        EXPECT_EQ(r.body, kNotSignedIn) << value.value_or("<none>");
    }
}

// Variations that must still sign the user in. A plus sign in sub, null typ and sid, an unknown
// claim and a header typ other than JWT make no difference to the result.
TEST_F(AuthExtractors, AcceptedTokens) {
    const std::string uid = std::to_string(user_id_);
    const std::string exp = std::to_string(kNow + 60);
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"issued by the system", token_for(user_id_, 3)},
        {"typ access", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp + R"(,"typ":"access","ver":3})")},
        {"sub with a plus sign", signed_payload(R"({"sub":"+)" + uid + R"(","exp":)" + exp + R"(,"ver":3})")},
        {"header typ other than JWT",
         signed_parts(b64(R"({"alg":"HS256","typ":"XYZ"})"), b64(R"({"sub":")" + uid + R"(","exp":)" + exp +
                                                                   R"(,"ver":3})"))},
        {"sid and typ null", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp +
                                            R"(,"typ":null,"sid":null,"ver":3,"extra":[1]})")},
        {"exp one second ahead",
         signed_payload(R"({"sub":")" + uid + R"(","exp":)" + std::to_string(kNow + 1) + R"(,"ver":3})")},
    };
    for (const auto& c : cases) {
        // Lower case and two spaces, so lenient header parsing is checked through a route as well.
        auto r = get("/probe/user", "bearer  " + c.token);
        EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, R"({"id":)" + uid + R"(,"session_id":null,"sid":null})") << c.what;
    }
    // Version 0 accounts also take tokens without ver, or with ver null.
    auto admin = std::to_string(admin_id_);
    EXPECT_EQ(as(signed_payload(R"({"sub":")" + admin + R"(","exp":)" + exp + "}")).status, 200);
    EXPECT_EQ(as(signed_payload(R"({"sub":")" + admin + R"(","exp":)" + exp + R"(,"ver":null})")).status, 200);
}

// The header can be read in each case, so the answer is the expired text and not the one for a
// missing token. Apart from the cases about part count, signature length and key, the tokens are
// signed correctly, which leaves the named flaw as the reason for refusal.
TEST_F(AuthExtractors, RejectedTokensAreExpiredSignIns) {
    const std::string uid = std::to_string(user_id_);
    const std::string exp = std::to_string(kNow + 60);
    const std::string good_payload = R"({"sub":")" + uid + R"(","exp":)" + exp + R"(,"ver":3})";
    // The valid counterpart of the cases below. It is accepted at the end, which shows that the
    // shared secret, account and expiry are not what gets the others refused.
    const std::string good = signed_payload(good_payload);
    const std::string head = std::string(services::kTokenHeaderPart);
    const std::string body_part = b64(good_payload);
    // The right HMAC cut from 32 bytes to 31. A comparison over just the bytes present would
    // accept it.
    std::string short_sig = head + "." + body_part + "." +
                            b64(services::hmac_sha256(kSecret, head + "." + body_part).substr(0, 31));
    std::string other_key = head + "." + body_part + "." + b64(services::hmac_sha256("other", head + "." + body_part));
    // Base64 of 3n bytes has no padding; make the payload need it.
    std::string padded_payload = R"({"sub":")" + uid + R"(","exp":)" + exp + R"(,"ver":3,"x":"ab"})";
    std::string padded_part = services::base64_encode(padded_payload);
    // A payload whose length is a multiple of 3 encodes without '='. One trailing space, which
    // JSON permits, leaves one byte over and forces padding.
    if (padded_part.find('=') == std::string::npos) padded_part = services::base64_encode(padded_payload + " ");
    // Switches to the URL alphabet by hand, so that the '=' is the one thing wrong with this part.
    for (auto& ch : padded_part) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

    // exp must be a plain integer above the current time: kNow is refused, kNow + 1 passes in the
    // previous test, and 1.9e9 is refused although it lies in the future. sub must be a string
    // holding a whole 64-bit number, and may not appear twice even with the same value. The
    // unknown user's id is the sum of both known ids plus 1000, so it matches neither.
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"alg none", signed_parts(b64(R"({"alg":"none","typ":"JWT"})"), body_part)},
        {"alg HS512", signed_parts(b64(R"({"alg":"HS512","typ":"JWT"})"), body_part)},
        {"alg in lower case", signed_parts(b64(R"({"alg":"hs256"})"), body_part)},
        {"padded payload", signed_parts(head, padded_part)},
        {"padded header", signed_parts(head + "=", body_part)},
        {"four parts", good + ".x"},
        {"two parts", head + "." + body_part},
        {"31-byte signature", short_sig},
        {"other key", other_key},
        {"exp equal to now", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + std::to_string(kNow) + R"(,"ver":3})")},
        {"exp as exponent", signed_payload(R"({"sub":")" + uid + R"(","exp":1.9e9,"ver":3})")},
        {"exp with a fraction", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp + R"(.0,"ver":3})")},
        {"typ refresh", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp + R"(,"typ":"refresh","ver":3})")},
        {"typ 2fa", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp + R"(,"typ":"2fa","ver":3})")},
        {"sub 42a", signed_payload(R"({"sub":")" + uid + R"(a","exp":)" + exp + R"(,"ver":3})")},
        {"sub empty", signed_payload(R"({"sub":"","exp":)" + exp + R"(,"ver":3})")},
        {"sub lone plus", signed_payload(R"({"sub":"+","exp":)" + exp + R"(,"ver":3})")},
        {"sub beyond 64 bits", signed_payload(R"({"sub":"99999999999999999999","exp":)" + exp + R"(,"ver":3})")},
        {"sub as a number", signed_payload(R"({"sub":)" + uid + R"(,"exp":)" + exp + R"(,"ver":3})")},
        {"sub twice", signed_payload(R"({"sub":")" + uid + R"(","sub":")" + uid + R"(","exp":)" + exp + R"(,"ver":3})")},
        {"unknown user", token_for(admin_id_ + user_id_ + 1000, 0)},
        {"ver older", token_for(user_id_, 2)},
        {"ver absent for version 3", signed_payload(R"({"sub":")" + uid + R"(","exp":)" + exp + "}")},
        {"unknown session", token_for(user_id_, 3, "no-such-session")},
    };
    for (const auto& c : cases) {
        auto r = as(c.token);
        EXPECT_EQ(r.status, 401) << c.what;
        EXPECT_EQ(r.body, kExpired) << c.what;
    }
    EXPECT_EQ(as(good).status, 200);
}

TEST_F(AuthExtractors, SessionTokensAndTheRevokedSessionCache) {
    auto& db = test::test_db();
    const std::string sid = db.unique_name("sid-live");
    // The token carries the raw sid, while the table row and the cache entry are found by its
    // SHA-256 hash.
    const std::string hash = services::sha256_hex(sid);
    auto session = db.insert_session({.user_id = user_id_, .sid_hash = hash});
    const std::string token = token_for(user_id_, 3, sid);

    // This first request also puts the session into the cache, which the step after the revocation
    // depends on.
    auto r = as(token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(user_id_) + R"(,"session_id":)" + std::to_string(session) +
                          R"(,"sid":")" + sid + R"("})");

    // Revoked in the database: the cached row keeps the token working...
    db.run(db.pool().execute("UPDATE login_sessions SET revoked_at = NOW() WHERE id = ?", session));
    EXPECT_EQ(as(token).status, 200);
    // ...until its 15 s are over.
    state_->accounts->session_cache.insert(hash, {AppState::Steady::now() - std::chrono::milliseconds(1), session});
    // The cache runs on the steady clock, which moving state_->clock would not affect. The entry
    // was therefore replaced by one that ran out a millisecond ago, and this request has to go
    // back to the database.
    r = as(token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kExpired);

    // A revoking handler that invalidates the entry takes effect at once.
    const std::string sid2 = db.unique_name("sid-two");
    auto session2 = db.insert_session({.user_id = user_id_, .sid_hash = services::sha256_hex(sid2)});
    const std::string token2 = token_for(user_id_, 3, sid2);
    // Fills the cache. Without this request, the 401 below would say nothing about invalidation.
    EXPECT_EQ(as(token2).status, 200);
    db.run(db.pool().execute("UPDATE login_sessions SET revoked_at = NOW() WHERE id = ?", session2));
    // Has to follow the update: if the entry were dropped first, a request in between could cache
    // the still valid row again.
    services::invalidate_session_cache(*state_, services::sha256_hex(sid2));
    EXPECT_EQ(as(token2).status, 401);

    // A session revoked before first use never works.
    const std::string sid3 = db.unique_name("sid-revoked");
    // The sid is new, so no cached entry can hide the revoked row.
    db.insert_session({.user_id = user_id_, .sid_hash = services::sha256_hex(sid3), .revoked = true});
    EXPECT_EQ(as(token_for(user_id_, 3, sid3)).status, 401);
}

TEST_F(AuthExtractors, TokenVersionChangeTakesEffectWithTheUserCache) {
    auto& db = test::test_db();
    const std::string token = token_for(user_id_, 3);
    // Loads the user into the cache while the version is still 3.
    EXPECT_EQ(as(token).status, 200);
    db.run(db.pool().execute("UPDATE users SET token_version = 4 WHERE id = ?", user_id_));
    // The cached copy holds the old version, so the change is sure to be seen only once the entry
    // is gone. After that the comparison is strict: 3 is refused and 4 accepted.
    services::invalidate_user_cache(*state_, UserId{user_id_});
    auto r = as(token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kExpired);
    EXPECT_EQ(as(token_for(user_id_, 4)).status, 200);
}

// exp lies 10 seconds ahead. After 9 seconds one is left and the token passes; after 10, exp
// equals the current time and it fails. The two earlier successes do not help it, so a past
// acceptance must not be remembered beyond exp.
TEST_F(AuthExtractors, TokenExpiryFollowsTheStateClock) {
    const std::string token =
        signed_payload(R"({"sub":")" + std::to_string(user_id_) + R"(","exp":)" + std::to_string(kNow + 10) + R"(,"ver":3})");
    EXPECT_EQ(as(token).status, 200);
    state_->clock.advance(std::chrono::seconds(9));
    EXPECT_EQ(as(token).status, 200);
    state_->clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(as(token).status, 401);
}

TEST_F(AuthExtractors, AdministratorAccountNameIsCaseSensitive) {
    const std::string admin_token = token_for(admin_id_, 0);
    EXPECT_EQ(as(admin_token, "/probe/admin-account").status, 200);

    // Both admin routes must give the same 403. The missing x-admin-locked header tells a wrong
    // account from a locked console, which answers 403 too.
    auto refused = [&](const std::string& token, const char* what) {
        for (const char* path : {"/probe/admin-account", "/probe/admin"}) {
            auto r = as(token, path);
            EXPECT_EQ(r.status, 403) << what << " " << path;
            EXPECT_EQ(r.body, R"({"detail":"无后台管理权限"})") << what << " " << path;
            EXPECT_EQ(r.header("x-admin-locked"), std::nullopt) << what;
        }
    };
    refused(token_for(user_id_, 3), "another account");
    // The database compares names without case; the setting must not.
    state_->config.accounts->admin_username[0] = 'a';
    // The stored name keeps its capital while the setting now starts with a small letter, so the
    // token that passed above is refused.
    refused(admin_token, "name differing in case");

    // Refusals of the sign-in check come first.
    EXPECT_EQ(get("/probe/admin", std::nullopt).body, kNotSignedIn);
    // Text after the scheme is enough to count as a token, so this malformed one gets the expired
    // text.
    EXPECT_EQ(get("/probe/admin", "Bearer x.y.z").body, kExpired);
}

TEST_F(AuthExtractors, ConsoleLockOffAndOn) {
    const std::string auth = "Bearer " + token_for(admin_id_, 0);
    // No console password: no x-admin-access needed, and a stray one is ignored.
    EXPECT_EQ(get("/probe/admin", auth).status, 200);
    EXPECT_EQ(get("/probe/admin", auth, "garbage").status, 200);

    // Setting a password turns the lock on for the next request, without rebuilding the app. A
    // valid administrator sign-in is then no longer enough.
    state_->config.admin->admin_access_password = "open sesame";
    auto r = get("/probe/admin", auth);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("x-admin-locked"), "1");
    EXPECT_EQ(r.body, R"({"detail":"后台已锁定，请先输入进入密码"})");

    // The console token is issued at the pinned time and sent next to the sign-in token: it adds
    // to the sign-in and does not replace it.
    auto issued = services::issue_admin_access_token(state_->admin->access, state_->config, CallerId{admin_id_}, 0, kNow);
    EXPECT_EQ(get("/probe/admin", auth, issued.token).status, 200);
    // Surrounding blanks are trimmed before the check.
    EXPECT_EQ(get("/probe/admin", auth, "  " + issued.token + "\t").status, 200);
    // A header with bytes outside visible ASCII counts as absent.
    EXPECT_EQ(get("/probe/admin", auth, issued.token + "\xc3\xa9").status, 403);
    // An empty header is refused like a missing one.
    EXPECT_EQ(get("/probe/admin", auth, "").status, 403);
    // The console token is no sign-in token.
    EXPECT_EQ(get("/probe/user", "Bearer " + issued.token).status, 401);
}

// With trust off, the peer address wins even when a forwarded header is present. With trust on,
// the right-most forwarded entry wins, and the peer is used if there is no such header. With
// neither, the text is "unknown".
TEST_F(AuthExtractors, ClientAddressText) {
    struct Case {
        bool trust;
        std::optional<std::string> peer;
        std::optional<std::string> forwarded;
        std::string text;
    } cases[] = {
        {true, std::nullopt, std::nullopt, "unknown"},
        {false, "10.1.2.3", "9.9.9.9", "10.1.2.3"},
        {true, "127.0.0.1", "9.9.9.9", "9.9.9.9"},
        // The proxy appended the right-most entry; the left one is the client's own.
        {true, "127.0.0.1", "9.9.9.9, 10.0.0.1", "10.0.0.1"},
        {false, "127.0.0.1", "9.9.9.9", "127.0.0.1"},
        {true, "::1", std::nullopt, "::1"},
    };
    for (const auto& c : cases) {
        // The probe reads this setting from the shared state on each request, so one router serves
        // both modes.
        state_->config.server->trust_proxy_headers = c.trust;
        TestRequest req("GET", "/probe/ip");
        if (c.peer) req.peer(*c.peer);
        if (c.forwarded) req.header("x-forwarded-for", *c.forwarded);
        EXPECT_EQ(call(router_, req).body, c.text);
        http::Request raw = req;
        // A known peer is enough for a result, with or without a forwarded header. With no peer
        // the result is empty, where the text version gives "unknown".
        EXPECT_EQ(extractors::extract_client_ip(raw).has_value(), c.peer.has_value());
    }
}

}  // namespace
}  // namespace pagelark
