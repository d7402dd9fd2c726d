// The assembled router: route precedence, 405/HEAD, the forwarder stand-in,
// CORS, compression and body limits as the whole chain applies them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::call;
using test::TestRequest;
namespace fs = std::filesystem;

class AppRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test::test_db();
        root_ = fs::temp_directory_path() / db.unique_name("plk-app");
        fs::create_directories(root_ / "frontend" / "dist");
        std::ofstream(root_ / "frontend" / "dist" / "index.html") << "<html>app</html>";
        Config c;
        c.repo_root = root_;
        c.secret_key = "test-secret";
        c.data_dir = root_ / "backend";
        c.upload_dir = c.data_dir / "uploads";
        c.frontend_dist_dir = root_ / "frontend" / "dist";
        c.website_dir = root_ / "website";
        c.cors_origins = {"http://localhost:5173", "http://127.0.0.1:8002"};
        fs::create_directories(c.data_dir / "backups");
        fs::create_directories(c.upload_dir);
        state_ = test::build_test_app(c).state;
        router_ = build_router(state_);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    test::TestResponse send(TestRequest req) { return call(*router_, req); }

    fs::path root_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<const http::Router> router_;
};

TEST_F(AppRoutes, PrecedenceMethodsAndFallbacks) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/api/health", 200, R"({"status":"ok"})"},
        {"GET", "/api/no/such/route", 404, R"({"detail":"Not Found"})"},
        {"DELETE", "/api/anything", 404, R"({"detail":"Not Found"})"},
        {"POST", "/api/health", 405, ""},
        {"GET", "/RidiZizo/", 200, "<html>app</html>"},
        {"GET", "/home", 307, ""},
        {"GET", "/brindle", 307, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto res = send(TestRequest(c.method, c.target));
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.body, c.body);
    }

    auto not_allowed = send(TestRequest("POST", "/api/health"));
    EXPECT_EQ(not_allowed.header("allow").value_or(""), "GET,HEAD");

    auto head = send(TestRequest("HEAD", "/api/health"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // "/api" and "/api/" are not claimed by the catch-all (it needs a rest):
    // the site fallback answers them, with its JSON 404 for the API area.
    for (auto path : {"/api", "/api/"}) {
        http::Request req = TestRequest("GET", path);
        router_->match(req);
        EXPECT_TRUE(req.route.empty()) << path << " matched " << req.route;
        EXPECT_EQ(send(TestRequest("GET", path)).status, 404) << path;
    }
}

TEST_F(AppRoutes, RelayRoutesTakeTheirBodiesAsStreams) {
    struct Case {
        const char* method;
        const char* path;
        const char* route;
        bool streamed;
    };
    const Case cases[] = {
        {"PUT", "/brindle/api/files/a", "/brindle/api/{*path}", true},
        {"PUT", "/api/notes/merge", "/api/notes/merge", true},
        {"POST", "/api/notes/merge", "/api/notes/merge", false},
        {"POST", "/api/unclaimed/thing", "/api/{*path}", true},
        {"GET", "/brindle/ws", "/brindle/ws", false},
        {"GET", "/api/admin/brindle/config", "/api/admin/brindle/config", false},
        {"POST", "/api/client-errors", "/api/client-errors", false},
    };
    for (const auto& c : cases) {
        http::Request req = TestRequest(c.method, c.path);
        auto m = router_->match(req);
        EXPECT_EQ(req.route, c.route) << c.path;
        EXPECT_EQ(m.body.stream, c.streamed) << c.path;
        if (c.streamed) EXPECT_FALSE(m.body.limit) << c.path;
    }
}

TEST_F(AppRoutes, CorsPreflightAndSimpleRequests) {
    auto pre = send(TestRequest("OPTIONS", "/api/notes").header("origin", "http://localhost:5173"));
    EXPECT_EQ(pre.status, 200);
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "http://localhost:5173");
    EXPECT_EQ(pre.header("access-control-allow-credentials").value_or(""), "true");
    EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers").value_or(""),
              "authorization,content-type,accept,origin,x-requested-with,x-admin-access,x-token");
    EXPECT_FALSE(pre.header("access-control-expose-headers"));
    EXPECT_FALSE(pre.header("access-control-max-age"));

    // Unknown paths get the same preflight answer.
    auto pre2 = send(TestRequest("OPTIONS", "/no/such/page").header("origin", "http://localhost:5173"));
    EXPECT_EQ(pre2.status, 200);
    EXPECT_EQ(pre2.header("access-control-allow-origin").value_or(""), "http://localhost:5173");

    for (auto origin : {"http://evil.example", "HTTP://LOCALHOST:5173", "http://localhost:5173/"}) {
        SCOPED_TRACE(origin);
        auto res = send(TestRequest("GET", "/api/health").header("origin", origin));
        EXPECT_EQ(res.status, 200);
        EXPECT_FALSE(res.header("access-control-allow-origin"));
        EXPECT_EQ(res.header("access-control-allow-credentials").value_or(""), "true");
        EXPECT_EQ(res.header("access-control-expose-headers").value_or(""), "x-total-count,x-admin-locked,retry-after");
        EXPECT_NE(res.header("vary").value_or("").find("origin, access-control-request-method"), std::string::npos);
    }
}

TEST_F(AppRoutes, WildcardOriginStopsAssembly) {
    auto c = state_->config;
    c.cors_origins.push_back("*");
    auto state = test::build_test_app(c).state;
    EXPECT_THROW(build_router(state), std::invalid_argument);

    // A non-ASCII entry is dropped silently.
    c.cors_origins.back() = "http://例え.jp";
    auto state2 = test::build_test_app(c).state;
    EXPECT_NO_THROW(build_router(state2));
}

TEST_F(AppRoutes, ClientErrorRouteLimitAndServerLimit) {
    std::string at_limit(16384, ' ');
    auto ok = send(TestRequest("POST", "/api/client-errors").body(at_limit, "application/json"));
    // At the limit the body reaches the handler, which refuses its shape.
    EXPECT_EQ(ok.status, 422);
    EXPECT_EQ(ok.body, R"({"detail":"无效的错误上报格式"})");
    auto over = send(TestRequest("POST", "/api/client-errors").body(at_limit + " ", "application/json"));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(AppRoutes, CompressionThresholdAndExclusions) {
    // A file of 600 bytes under the front end, served with and without gzip.
    std::ofstream(root_ / "frontend" / "dist" / "big.js") << std::string(600, 'a');
    auto gz = send(TestRequest("GET", "/RidiZizo/big.js").header("accept-encoding", "gzip"));
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("content-encoding").value_or(""), "gzip");
    EXPECT_EQ(test::gunzip(gz.body), std::string(600, 'a'));

    auto plain = send(TestRequest("GET", "/RidiZizo/big.js"));
    EXPECT_FALSE(plain.header("content-encoding"));
    EXPECT_NE(plain.header("vary").value_or("").find("accept-encoding"), std::string::npos);

    // Small answers are never compressed.
    auto small = send(TestRequest("GET", "/api/no/such").header("accept-encoding", "gzip"));
    EXPECT_FALSE(small.header("content-encoding"));

    // Uploaded files are never compressed.
    fs::create_directories(state_->config.upload_dir / "images");
    std::ofstream(state_->config.upload_dir / "images" / "a.txt") << std::string(600, 'b');
    auto up = send(TestRequest("GET", "/uploads/images/a.txt").header("accept-encoding", "gzip"));
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_FALSE(up.header("content-encoding"));
}

TEST_F(AppRoutes, RestoreGateRefusesApiButNotExemptPaths) {
    std::ofstream(state_->config.data_dir / "backups" / ".restore-in-progress") << "1";
    auto refused = send(TestRequest("OPTIONS", "/api/notes").header("origin", "http://localhost:5173"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.header("access-control-allow-origin"));
    EXPECT_EQ(send(TestRequest("GET", "/api/health")).status, 200);
    EXPECT_NE(send(TestRequest("GET", "/api/admin/access/status")).status, 503);
}

// The router checks the sign-in before it reads a body, on every route that
// takes one unless the route says that its handler reads the body without a
// signed-in user. That check must never answer for a handler that would have
// answered otherwise: each such handler refuses a caller without a token
// itself before it looks at the body (here a body that is not JSON), or, on
// the routes that decode their JSON first, once the JSON is well formed. In
// process the body is already there, so the handlers answer on their own.
TEST_F(AppRoutes, EveryRouteCheckedForSignInFirstRefusesAnonymousCallersItself) {
    std::vector<std::string> answered_otherwise;
    for (const auto& route : router_->routes()) {
        if (route.method == "GET" || route.method == "HEAD" || route.options.public_body || route.options.no_body) {
            continue;
        }
        std::string path;
        for (std::size_t i = 0; i < route.pattern.size(); ++i) {
            if (route.pattern[i] != '{') {
                path += route.pattern[i];
                continue;
            }
            auto close = route.pattern.find('}', i);
            path += route.pattern.compare(i, 2, "{*") == 0 ? "x" : "1";
            i = close;
        }
        const std::string method = route.method.empty() ? "POST" : route.method;
        const char* body = route.options.body_before_sign_in ? "{}" : "not json";
        auto res = send(TestRequest(method, path).body(body, "application/json"));
        if (res.status != 401 || res.body != R"({"detail":"未登录，请先登录"})") {
            answered_otherwise.push_back(method + " " + route.pattern + " -> " + std::to_string(res.status) + " " +
                                         res.body.substr(0, 80));
        }
    }
    EXPECT_TRUE(answered_otherwise.empty()) << ::testing::PrintToString(answered_otherwise);
}

}  // namespace
}  // namespace pagelark
