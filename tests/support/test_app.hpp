#pragma once
// The shared set-up of the in-process route tests: an AppState over the test
// database with the routes that router factories add, users with bearer
// tokens, and requests sent as one of them. Tests read and set the state's
// Process part (app.process()); one that reaches an area's holder includes
// state.hpp itself, so a change to a holder rebuilds only those tests.
//
//   auto app = build_test_app(config, {routers::notes_router});
//   auto alice = app.user("alice");
//   auto r = app.send("GET", "/api/notes", alice);
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "db/pool.hpp"
#include "http/router.hpp"
#include "process.hpp"
#include "state_fwd.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

// A users row of the test database and a bearer token for it.
struct TestUser {
    std::int64_t id = 0;
    std::string token;
};

// What a test access token carries besides its user; it lives 30 days, and
// `now_unix` (the issue time) defaults to the wall clock.
struct TokenClaims {
    std::optional<std::string_view> session_id{};
    std::optional<std::int32_t> token_version = 0;
    std::optional<std::int64_t> now_unix{};
};
std::string test_token(std::string_view secret, std::int64_t user_id, const TokenClaims& claims = {});

// Inserts the row (a unique username from `prefix` when the row names none)
// and signs a token for it with `secret`.
TestUser make_test_user(std::string_view secret, NewUser row = {}, std::string_view prefix = "u",
                        const TokenClaims& claims = {});

// The request run through the router, with the user's bearer token when one
// is given.
TestResponse send_as(const http::Router& router, TestRequest req, const TestUser* as);
// The same for a method and target, with an optional JSON body.
TestResponse send_as(const http::Router& router, std::string method, std::string target, const TestUser* as,
                     std::optional<std::string> json = std::nullopt);

// Makes one area's routes for the state.
using RouterFactory = std::function<http::Router(std::shared_ptr<AppState>)>;

struct TestApp {
    // The whole state, for the router factories and the tests of an area's
    // holder.
    std::shared_ptr<AppState> state;
    http::Router router;

    // Its Process part: the settings, pool, clock and shared holders.
    Process& process() const noexcept { return process_of(*state); }

    // A new user signed with the state's key.
    TestUser user(std::string_view prefix = "u", std::optional<std::string> nickname = std::nullopt,
                  std::optional<std::string> username = std::nullopt) const;
    TestResponse send(std::string method, std::string target, const TestUser& as,
                      std::optional<std::string> json = std::nullopt) const;
    TestResponse send(TestRequest req, const TestUser& as) const;
    TestResponse send_anonymous(std::string method, std::string target,
                                std::optional<std::string> json = std::nullopt) const;
};

// The state over the test database (or the given pool and supervisor) and one
// router holding the routes of every factory, merged in order.
TestApp build_test_app(Config config, std::initializer_list<RouterFactory> routers = {});
TestApp build_test_app(Config config, std::initializer_list<RouterFactory> routers, db::Pool pool,
                       std::shared_ptr<services::PythonSupervisorHandle> supervisor = nullptr);

}  // namespace pagelark::test
