// A database that stops answering: requests fail with the generic 500
// within the configured time-outs, and the hung calls hold only the
// database's own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "http/router.hpp"
#include "path_settings.hpp"
#include "routers/accounts.hpp"
#include "secret_settings.hpp"
#include "state.hpp"
#include "support/fake_mysql.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;
using test::HungMysqlServer;

constexpr std::string_view kInternal = R"({"detail":"服务器内部错误，请稍后重试"})";

struct App {
    std::shared_ptr<AppState> state;
    http::Router router;
};

// `connect_timeout`: when not `timeout`; a refusal is tried again for `reconnect_wait`.
std::unique_ptr<App> app_against(const std::string& url, std::chrono::seconds timeout,
                                 std::optional<std::chrono::seconds> connect_timeout = std::nullopt,
                                 std::chrono::milliseconds reconnect_wait = db::PoolOptions{}.reconnect_wait) {
    db::PoolOptions o;
    o.database_url = url;
    o.lazy = true;
    o.reconnect_wait = reconnect_wait;
    o.connect_timeout = connect_timeout.value_or(timeout);
    o.read_timeout = timeout;
    o.write_timeout = timeout;
    auto pool = test::open_test_pool(o);
    Config config;
    config.secret->secret_key = "timeout-test-secret";
    config.paths->data_dir = std::filesystem::temp_directory_path() / "plk-db-timeout";
    auto app = std::make_unique<App>();
    app->state = test::build_test_app(config, {}, std::move(pool), nullptr).state;
    routers::add_accounts_routes(app->router, app->state);
    return app;
}

test::TestResponse login(const http::Router& router, int n = 0) {
    return test::call(router, test::TestRequest("POST", "/api/auth/login")
                                  .peer("10.0.0." + std::to_string(n % 250 + 1))
                                  .json(R"({"username":"someone","password":"secret"})"));
}

// Bounded by the same login against a database that refuses at once (the
// request's own work) and the time-out.
TEST(HungDatabase, AnswersTheInternalErrorWithinTheTimeout) {
    test::ReservedPort nobody;
    auto refusing = app_against("mysql://root@127.0.0.1:" + std::to_string(nobody.port()) + "/none", 1s);
    int n = 0;
    for (auto at : {HungMysqlServer::StallAt::Greeting, HungMysqlServer::StallAt::Login,
                    HungMysqlServer::StallAt::Statement}) {
        SCOPED_TRACE(static_cast<int>(at));
        auto alone = test::time_of([&] {
            auto res = login(refusing->router, ++n);
            EXPECT_EQ(res.status, 500);
            EXPECT_EQ(res.body, kInternal);
        });
        HungMysqlServer db(at);
        auto app = app_against(db.url(), 1s);
        test::TestResponse res;
        auto took = test::time_of([&] { res = login(app->router); });
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, kInternal);
        EXPECT_TRUE(test::at_least(took, 900ms));
        EXPECT_TRUE(test::at_most_alone_plus(took, alone + 1s, 2s));
        EXPECT_EQ(app->state->pool.stats().open, 0u);  // the failed attempt gave its place back
    }
}

// A connect made for a request has what is left of the request's read
// time-out, not the longer connect time-out: a database that hangs at the
// handshake costs it no more than one that hangs at a statement.
TEST(HungDatabase, AConnectForARequestEndsWithinItsReadTimeout) {
    test::ReservedPort nobody;
    // Refusals are not tried again, so that the one alone is the request's own work.
    auto refusing =
        app_against("mysql://root@127.0.0.1:" + std::to_string(nobody.port()) + "/none", 1s, std::nullopt, 0ms);
    for (auto at : {HungMysqlServer::StallAt::Greeting, HungMysqlServer::StallAt::Login}) {
        SCOPED_TRACE(static_cast<int>(at));
        const auto alone = test::time_of([&] { EXPECT_EQ(login(refusing->router).status, 500); });
        HungMysqlServer db(at);
        auto app = app_against(db.url(), 1s, 8s, 0ms);
        test::TestResponse res;
        const auto took = test::time_of([&] { res = login(app->router); });
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, kInternal);
        EXPECT_TRUE(test::at_most_alone_plus(took, alone + 1s, 2s)) << "with an 8 s connect time-out";
    }
}

// The hung calls wait out a time-out far longer than the bound on the job
// beside them, which is the same job run before they hang.
TEST(HungDatabase, HungCallsLeaveTheBlockingPoolFree) {
    HungMysqlServer db(HungMysqlServer::StallAt::Statement);
    auto app = app_against(db.url(), 6s);
    auto& rt = test::test_runtime();
    auto job = [&rt] {
        int got = sync_wait([](Runtime& r) -> Task<int> { co_return co_await r.blocking([] { return 7; }); }(rt));
        EXPECT_EQ(got, 7);
    };
    const auto alone = test::time_of(job);
    // More hung requests than the runtime has blocking threads.
    std::vector<std::future<test::TestResponse>> pending;
    for (int i = 0; i < 24; ++i)
        pending.push_back(std::async(std::launch::async, [&app, i] { return login(app->router, i); }));
    while (app->state->pool.threads() < 24) std::this_thread::sleep_for(10ms);

    EXPECT_TRUE(test::at_most_thrice_alone(test::time_of(job), alone)) << "a blocking job beside the hung calls";

    for (auto& f : pending) {
        auto res = f.get();
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, kInternal);
    }
    EXPECT_LE(app->state->pool.threads(), app->state->pool.stats().max);
}

}  // namespace
}  // namespace pagelark
