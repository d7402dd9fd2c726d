// A database that stops answering: requests fail with the generic 500
// within the configured time-outs, and the hung calls hold only the
// database's own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "http/router.hpp"
#include "routers/accounts.hpp"
#include "state.hpp"
#include "support/fake_mysql.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;
using test::HungMysqlServer;

constexpr std::string_view kInternal = R"({"detail":"服务器内部错误，请稍后重试"})";

struct App {
    std::shared_ptr<AppState> state;
    http::Router router;
};

std::unique_ptr<App> app_against(const HungMysqlServer& db, std::chrono::seconds timeout) {
    db::PoolOptions o;
    o.database_url = db.url();
    o.lazy = true;
    o.connect_timeout = timeout;
    o.read_timeout = timeout;
    o.write_timeout = timeout;
    auto pool = sync_wait(db::open_mysql_pool(test::test_runtime(), o));
    Config config;
    config.secret_key = "timeout-test-secret";
    config.data_dir = std::filesystem::temp_directory_path() / "plk-db-timeout";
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

TEST(HungDatabase, AnswersTheInternalErrorWithinTheTimeout) {
    for (auto at : {HungMysqlServer::StallAt::Greeting, HungMysqlServer::StallAt::Login,
                    HungMysqlServer::StallAt::Statement}) {
        SCOPED_TRACE(static_cast<int>(at));
        HungMysqlServer db(at);
        auto app = app_against(db, 1s);
        auto t0 = std::chrono::steady_clock::now();
        auto res = login(app->router);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, kInternal);
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3s);
        EXPECT_EQ(app->state->pool.stats().open, 0u);  // the failed attempt gave its place back
    }
}

TEST(HungDatabase, HungCallsLeaveTheBlockingPoolFree) {
    HungMysqlServer db(HungMysqlServer::StallAt::Statement);
    auto app = app_against(db, 2s);
    auto& rt = test::test_runtime();
    // More hung requests than the runtime has blocking threads.
    std::vector<std::future<test::TestResponse>> pending;
    for (int i = 0; i < 24; ++i)
        pending.push_back(std::async(std::launch::async, [&app, i] { return login(app->router, i); }));
    while (app->state->pool.threads() < 24) std::this_thread::sleep_for(10ms);

    auto t0 = std::chrono::steady_clock::now();
    int got = sync_wait([](Runtime& r) -> Task<int> { co_return co_await r.blocking([] { return 7; }); }(rt));
    EXPECT_EQ(got, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

    for (auto& f : pending) {
        auto res = f.get();
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, kInternal);
    }
    EXPECT_LE(app->state->pool.threads(), app->state->pool.stats().max);
}

}  // namespace
}  // namespace pagelark
