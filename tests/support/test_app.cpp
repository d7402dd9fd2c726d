/*
 * Builds an application state and router for a test, creates users with signed tokens and sends
 * requests through the router in process. The TestApp methods are thin layers over the free
 * functions, and every request ends in the send_as that takes a TestRequest, where the bearer
 * header is added.
 */
#include "support/test_app.hpp"

#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "state.hpp"

namespace pagelark::test {

std::string test_token(std::string_view secret, std::int64_t user_id, const TokenClaims& claims) {
    // An unset issue time is read from the clock at each call; a fixed one gives a token whose age
    // the test controls.
    return services::issue_access_token(secret, UserId{user_id}, claims.session_id, "access", std::nullopt, 30,
                                        claims.token_version, claims.now_unix.value_or(services::unix_now_seconds()));
}

// The row and the claims are independent: a token_version set in the row is not copied into the
// token, so a test that changes one passes the other too.
TestUser make_test_user(std::string_view secret, NewUser row, std::string_view prefix, const TokenClaims& claims) {
    auto& db = test_db();
    if (row.username.empty()) row.username = db.unique_name(prefix);
    TestUser u;
    // The insert comes first because the token carries the id the database assigns.
    u.id = db.insert_user(row);
    u.token = test_token(secret, u.id, claims);
    return u;
}

TestResponse send_as(const http::Router& router, TestRequest req, const TestUser* as) {
    if (as) req.header("authorization", "Bearer " + as->token);
    return call(router, req.build());
}

TestResponse send_as(const http::Router& router, std::string method, std::string target, const TestUser* as,
                     std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    if (json) req.json(std::move(*json));
    return send_as(router, std::move(req), as);
}

TestUser TestApp::user(std::string_view prefix, std::optional<std::string> nickname,
                       std::optional<std::string> username) const {
    // Signing with the key from the state's own config ties the token to this app. An absent
    // username becomes an empty one, which make_test_user replaces with a unique name from the
    // prefix.
    return make_test_user(state->config.secret->secret_key,
                          {.username = std::move(username).value_or(std::string()), .nickname = std::move(nickname)},
                          prefix);
}

TestResponse TestApp::send(std::string method, std::string target, const TestUser& as,
                           std::optional<std::string> json) const {
    return send_as(router, std::move(method), std::move(target), &as, std::move(json));
}

TestResponse TestApp::send(TestRequest req, const TestUser& as) const { return send_as(router, std::move(req), &as); }

TestResponse TestApp::send_anonymous(std::string method, std::string target, std::optional<std::string> json) const {
    return send_as(router, std::move(method), std::move(target), nullptr, std::move(json));
}

TestApp build_test_app(Config config, std::initializer_list<RouterFactory> routers) {
    return build_test_app(std::move(config), routers, test_db().pool());
}

TestApp build_test_app(Config config, std::initializer_list<RouterFactory> routers, db::Pool pool,
                       std::shared_ptr<services::PythonSupervisorHandle> supervisor) {
    TestApp app;
    // The state gets a pool handle that checks note writes, unlike the exempt one the fixtures
    // insert through.
    app.state = build_app_state(test_runtime(), pool.checked_for_note_writes(), std::move(config),
                                std::move(supervisor), ServerJobKey::at_start_up());
    // Each factory receives the same shared state, so routes of different areas see each other's
    // changes.
    for (const auto& make : routers) app.router.merge(make(app.state));
    return app;
}

}  // namespace pagelark::test
