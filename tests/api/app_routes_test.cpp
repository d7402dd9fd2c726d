// The assembled router: route precedence, 405/HEAD, the forwarder stand-in,
// CORS, compression, body limits and each route's access as the whole chain
// applies them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts_fixture.hpp"
#include "app.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "server_settings.hpp"
#include "services/accounts/rate_limit.hpp"
#include "state.hpp"
#include "static_files/site_settings.hpp"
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
        c.paths->repo_root = root_;
        c.secret->secret_key = "test-secret";
        c.paths->data_dir = root_ / "backend";
        c.paths->upload_dir = c.paths->data_dir / "uploads";
        c.site->frontend_dist_dir = root_ / "frontend" / "dist";
        c.site->website_dir = root_ / "website";
        c.server->cors_origins = {"http://localhost:5173", "http://127.0.0.1:8002"};
        fs::create_directories(c.paths->data_dir / "backups");
        fs::create_directories(c.paths->upload_dir);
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
    c.server->cors_origins.push_back("*");
    auto state = test::build_test_app(c).state;
    EXPECT_THROW(build_router(state), std::invalid_argument);

    // A non-ASCII entry is dropped silently.
    c.server->cors_origins.back() = "http://例え.jp";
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

// Report windows, each full (at its first report here, as 60 would make it
// for 600 s), fill their route's part, and the newcomers' shared window of
// the reports is spent too (8 times 60 per 600 s): a new address's reports,
// its first too, are refused for at most their window, while its sign-in
// goes through.
TEST_F(AppRoutes, FullReportWindowsLeaveTheSignInItsRoom) {
    auto& limiter = *state_->rate_limiter;
    const std::size_t part = limiter.part_bound("client-errors:ip:");
    const std::size_t before = limiter.key_count();
    for (std::size_t i = 0; limiter.key_count() - before < part && i < 4 * part; ++i) {
        const std::string ip = "2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::1";
        try {
            services::check_rate_limit(limiter, services::address_limit_key("client-errors", ip), 1, 600);
        } catch (const AppError&) {
        }
    }
    ASSERT_EQ(limiter.key_count() - before, part);
    for (std::uint64_t i = 0; i <= 60 * services::kNewcomerShare; ++i) {
        try {
            services::check_rate_limit(limiter, services::address_limit_key("client-errors", "2001:db8:9::1"), 60, 600);
        } catch (const AppError&) {
        }
    }
    for (int n = 0; n < 2; ++n) {
        auto report =
            send(TestRequest("POST", "/api/client-errors").body("x", "application/json").peer("198.51.100.9"));
        EXPECT_EQ(report.status, 429) << n << ": " << report.body;
        EXPECT_LE(std::stoull(std::string(report.header("retry-after").value_or("0"))), 600u);
    }

    const std::string name = test::test_db().unique_name("beside");
    test::test_db().insert_user({.username = name, .password_hash = test::cheap_bcrypt("right one")});
    const std::string body = R"({"username":")" + name + R"(","password":"right one"})";
    auto signed_in = send(TestRequest("POST", "/api/auth/login").body(body, "application/json").peer("198.51.100.9"));
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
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
    fs::create_directories(state_->config.paths->upload_dir / "images");
    std::ofstream(state_->config.paths->upload_dir / "images" / "a.txt") << std::string(600, 'b');
    auto up = send(TestRequest("GET", "/uploads/images/a.txt").header("accept-encoding", "gzip"));
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_FALSE(up.header("content-encoding"));
}

TEST_F(AppRoutes, RestoreGateRefusesApiButNotExemptPaths) {
    std::ofstream(state_->config.paths->data_dir / "backups" / ".restore-in-progress") << "1";
    auto refused = send(TestRequest("OPTIONS", "/api/notes").header("origin", "http://localhost:5173"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.header("access-control-allow-origin"));
    EXPECT_EQ(send(TestRequest("GET", "/api/health")).status, 200);
    EXPECT_NE(send(TestRequest("GET", "/api/admin/access/status")).status, 503);
}

// A path that `pattern` matches: "1" for each parameter, "x" for a catch-all.
std::string sample_path(const std::string& pattern) {
    std::string path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            path += pattern[i];
            continue;
        }
        auto close = pattern.find('}', i);
        path += pattern.compare(i, 2, "{*") == 0 ? "x" : "1";
        i = close;
    }
    return path;
}

bool takes_body(const http::RouteEntry& route) {
    return route.method != "GET" && route.method != "HEAD" && !route.options.no_body;
}

constexpr std::string_view kNoSignIn = R"({"detail":"未登录，请先登录"})";

// The router checks the sign-in before it reads a body, on every route that
// takes one unless the route is open. That check must never answer for a
// handler that would have answered otherwise: each such handler refuses a
// caller without a token itself before it looks at the body (here a body
// that is not JSON), or, on the routes that check the sign-in late, once
// the JSON is well formed. In process the body is already there, so the
// handlers answer on their own.
TEST_F(AppRoutes, EveryRouteCheckedForSignInFirstRefusesAnonymousCallersItself) {
    std::vector<std::string> answered_otherwise;
    for (const auto& route : router_->routes()) {
        if (!takes_body(route) || route.access == http::Access::open) continue;
        const std::string method = route.method.empty() ? "POST" : route.method;
        const char* body = http::checks_late(route.access) ? "{}" : "not json";
        auto res = send(TestRequest(method, sample_path(route.pattern)).body(body, "application/json"));
        if (res.status != 401 || res.body != kNoSignIn) {
            answered_otherwise.push_back(method + " " + route.pattern + " -> " + std::to_string(res.status) + " " +
                                         res.body.substr(0, 80));
        }
    }
    EXPECT_TRUE(answered_otherwise.empty()) << ::testing::PrintToString(answered_otherwise);
}

// A route that takes no body is refused by its wrapper alone (the router's
// own sign-in check runs only before a body): every one that is not open
// answers a caller without a sign-in with the sign-in refusal, whatever its
// path holds.
TEST_F(AppRoutes, EveryRouteWithoutABodyRefusesCallersWithoutASignIn) {
    std::vector<std::string> answered_otherwise;
    for (const auto& route : router_->routes()) {
        if (takes_body(route) || route.access == http::Access::open) continue;
        const std::string method = route.method.empty() ? "GET" : route.method;
        auto res = send(TestRequest(method, sample_path(route.pattern)));
        if (res.status != 401 || res.body != kNoSignIn) {
            answered_otherwise.push_back(method + " " + route.pattern + " -> " + std::to_string(res.status) + " " +
                                         res.body.substr(0, 80));
        }
    }
    EXPECT_TRUE(answered_otherwise.empty()) << ::testing::PrintToString(answered_otherwise);
}

// With the body still on the wire, the router reads it by the route's
// access alone: not at all for a caller without a sign-in where the sign-in
// comes first, up to the anonymous limit where the handler checks it late,
// whole where the route is open.
TEST_F(AppRoutes, EveryRouteReadsItsBodyAsItsAccessSays) {
    std::vector<std::string> wrong;
    for (const auto& route : router_->routes()) {
        // A streamed body is the handler's to read, whatever the access.
        if (!takes_body(route) || route.options.stream_body) continue;
        const std::string method = route.method.empty() ? "POST" : route.method;
        auto [res, loads, owners] = test::call_over_wire(
            *router_, TestRequest(method, sample_path(route.pattern)).body("{", "application/json"));
        std::vector<std::optional<std::uint64_t>> expected;
        if (route.access == http::Access::open) expected = {std::nullopt};
        if (http::checks_late(route.access)) expected = {http::kAnonymousBodyLimit};
        const bool refused_first = route.access == http::Access::signed_in || route.access == http::Access::admin;
        // Without a sign-in no body is charged to a user.
        const bool charged_to_user = std::any_of(owners.begin(), owners.end(), [](const auto& o) { return o.has_value(); });
        if (loads != expected || charged_to_user || (refused_first && (res.status != 401 || res.body != kNoSignIn))) {
            wrong.push_back(method + " " + route.pattern + " (access " +
                            std::to_string(static_cast<int>(route.access)) + ") read " + std::to_string(loads.size()) +
                            " time(s) -> " + std::to_string(res.status));
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The router checks a request's sign-in once, before its body arrives, and
// the route's wrapper takes that outcome: a token that runs out while the
// body is on its way is not validated a second time.
TEST_F(AppRoutes, TheSignInCheckedBeforeTheBodyIsTheOneTheRouteUses) {
    const auto user = test::make_test_user(state_->config.secret->secret_key);
    const std::string bearer = "Bearer " + user.token;
    struct Case {
        const char* method;
        const char* target;
    } cases[] = {
        {"PUT", "/api/settings"},
        // Checked late: after its body is decoded.
        {"POST", "/api/words/recovery-plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        state_->clock.reset();
        // Test tokens live 30 days.
        auto res = test::call_over_wire(
                       *router_, TestRequest(c.method, c.target).header("authorization", bearer).json("{}"),
                       [&] { state_->clock.advance(std::chrono::hours(24 * 31)); })
                       .response;
        EXPECT_EQ(res.status, 200) << res.body;
        // The same token now, on a request of its own.
        auto late = send(TestRequest(c.method, c.target).header("authorization", bearer).json("{}"));
        EXPECT_EQ(late.status, 401);
        EXPECT_EQ(late.body, R"({"detail":"登录已失效，请重新登录"})");
    }
}

// Every route that checks the sign-in late answers the refusal that comes
// before it to a caller without one, as a connection delivers the request.
// A new late route needs its case here.
TEST_F(AppRoutes, EveryLateRouteRefusesItsBodyBeforeTheSignIn) {
    struct Case {
        std::string content_type;
        std::string body;
        int status;
        std::string answer;
    };
    const std::string json_invalid =
        R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},)"
        R"("ctx":{"error":"Expecting property name enclosed in double quotes"}}]})";
    const Case broken_json{"application/json", "{", 422, json_invalid};
    const Case not_utf8{"application/json", "{\"a\":\"\xff\"}", 400,
                        R"({"detail":"There was an error parsing the body"})"};
    const std::map<std::string, Case> cases = {
        {"POST /api/literature/lookup", broken_json},
        {"POST /api/admin/weekly/generate", broken_json},
        {"POST /api/admin/activities", not_utf8},
        {"PATCH /api/admin/activities/{activity_id}", broken_json},
        {"POST /api/admin/reports/{report_id}/handle", broken_json},
        {"POST /api/words/{word_id}/example-source", broken_json},
        {"POST /api/words/{word_id}/senses", not_utf8},
        {"POST /api/words/{word_id}/split-apply", broken_json},
        {"POST /api/words/recovery-plan", not_utf8},
        {"POST /api/words/resume-preview", broken_json},
        {"POST /api/words/from-vocab", broken_json},
        {"POST /api/words/import-book", not_utf8},
        {"POST /api/words/import-csv",
         {"multipart/form-data", "x", 400, R"({"detail":"Missing boundary in multipart."})"}},
    };
    std::set<std::string> late;
    for (const auto& route : router_->routes()) {
        if (!http::checks_late(route.access)) continue;
        const std::string name = route.method + " " + route.pattern;
        late.insert(name);
        SCOPED_TRACE(name);
        auto it = cases.find(name);
        if (it == cases.end()) {
            ADD_FAILURE() << "no case for the late route " << name;
            continue;
        }
        const Case& c = it->second;
        auto res = test::call_over_wire(
                       *router_, TestRequest(route.method, sample_path(route.pattern)).body(c.body, c.content_type))
                       .response;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer);
    }
    for (const auto& [name, c] : cases) EXPECT_TRUE(late.contains(name)) << name << " checks the sign-in first now";
}

}  // namespace
}  // namespace pagelark
