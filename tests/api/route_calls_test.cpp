// Routes bound straight to one service function: the caller's check, then
// the path ids in order, then the body, each refused in the framework's words.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routers/accounts.hpp"
#include "routers/quote_topics.hpp"
#include "routers/vault.hpp"
#include "routers/wordbook.hpp"
#include "secret_settings.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

TestApp& app() {
    static TestApp* a = [] {
        Config config;
        config.secret->secret_key = "route-calls-secret";
        auto auth_routes = [](std::shared_ptr<AppState> state) {
            http::Router r;
            routers::add_accounts_routes(r, std::move(state));
            return r;
        };
        return new TestApp(build_test_app(std::move(config), {routers::wordbook_router, routers::quote_topics_router,
                                                              routers::vault_router, auth_routes}));
    }();
    return *a;
}

const std::string kData = "Failed to deserialize the JSON body into the target type: ";

TEST(RouteCalls, RefusalsComeInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("rc");
    struct Case {
        std::string method, target;
        bool signed_in;
        std::optional<std::string> body;
        int status;
        std::string answer;
    } cases[] = {
        // The sign-in check before a bad path id and a bad body.
        {"PUT", "/api/words/abc", false, "{", 401, R"({"detail":"未登录，请先登录"})"},
        {"DELETE", "/api/quote-topics/abc/items/xyz", false, std::nullopt, 401, R"({"detail":"未登录，请先登录"})"},
        // The path id before the body; the first path id before the second.
        {"PUT", "/api/words/abc", true, "{", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"DELETE", "/api/quote-topics/abc/items/xyz", true, std::nullopt, 400,
         "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"DELETE", "/api/quote-topics/1/items/xyz", true, std::nullopt, 400,
         "Invalid URL: Cannot parse `xyz` to a `i64`"},
        {"PUT", "/api/vault/items/x1", true, R"("x")", 400, "Invalid URL: Cannot parse `x1` to a `i64`"},
        // The body, refused with its record's name.
        {"PUT", "/api/words/1", true, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct WordUpdateIn at line 1 column 3)"},
        {"PUT", "/api/vault/items/1", true, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct ItemIn at line 1 column 3)"},
        {"PUT", "/api/vault/items/1", true, "[]", 422,
         kData + "invalid length 0, expected struct ItemIn with 2 elements at line 1 column 2"},
        {"POST", "/api/quote-topics/1/relations", true, "[]", 422,
         kData + "invalid length 0, expected struct RelationCreateIn with 4 elements at line 1 column 2"},
        {"POST", "/api/auth/login", false, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct LoginIn at line 1 column 3)"},
        {"POST", "/api/auth/2fa/enable", true, "[]", 422,
         kData + "invalid length 0, expected struct TwoFaCodeIn with 1 element at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = c.signed_in ? app().send(c.method, c.target, u, c.body) : app().send_anonymous(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
}

}  // namespace
}  // namespace pagelark::test
