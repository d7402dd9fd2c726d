/*
 * Checks when the health monitor raises alerts, what the alerts say and how they are delivered to
 * a webhook. The first tests call the pure functions with hand-made summaries to pin limits and
 * wording. The Monitor tests push request samples into the application state and call run_cycle
 * with a chosen time, so windows and cool-downs are tested without sleeping. A cycle judges the
 * samples and the client error rows, leaves out kinds that are cooling down, posts the rest in
 * order and returns them.
 */
#include "services/health/monitor_alert.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "http/client.hpp"
#include "path_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/health_settings.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

using namespace pagelark;
using namespace pagelark::services;
using test::FakeHttpServer;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Keeps order and duplicates, so comparing the result also checks the sequence in which alerts
// were raised.
std::vector<std::string> kinds(const std::vector<PendingAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.kind);
    return out;
}

// A common baseline with a window of five minutes. Expected texts below contain these numbers, so
// a change here changes them too.
HealthSettings alert_settings() {
    HealthSettings c;
    c.alert_5xx_threshold = 10;
    c.alert_min_requests = 20;
    c.api_p95_budget_ms = 300;
    c.alert_client_error_threshold = 20;
    c.alert_window_seconds = 300;
    c.alert_cooldown_seconds = 1800;
    return c;
}

PerfWindowSummary summary(std::uint64_t count, std::uint64_t errors, double p95) { return {count, errors, p95}; }

}  // namespace

TEST(AlertTexts, NumbersAndBody) {
    struct Case {
        // Whole numbers lose their fraction (400.0 gives 400), others keep the shortest form, and
        // large values do not switch to exponent notation.
        double v;
        std::string text;
    } cases[] = {{412.5, "412.5"}, {400.0, "400"}, {0.0, "0"}, {0.1, "0.1"}, {1234567.8, "1234567.8"}, {300.3, "300.3"}};
    for (const auto& c : cases) EXPECT_EQ(format_alert_ms(c.v), c.text);

    // The detail mixes a quote, a backslash, a line break and a control byte, each of which needs
    // its own JSON escape. The Chinese text must pass through unescaped, and desp comes before
    // title.
    PendingAlert a{"api-p95", "API P95 超预算：412.5ms > 300ms", "say \"hi\"\\\n\x01"};
    EXPECT_EQ(alert_webhook_body(a),
              "{\"desp\":\"say \\\"hi\\\"\\\\\\n\\u0001\",\"title\":\"[Pagelark] API P95 超预算：412.5ms > 300ms\"}");
}

TEST(AlertTexts, WindowAndCooldownFloors) {
    HealthSettings c = alert_settings();
    // Both settings are below the lower limit of 60 seconds, and both are raised to it.
    c.alert_window_seconds = 30;
    c.alert_cooldown_seconds = 10;
    EXPECT_EQ(alert_window_seconds(c), 60u);
    EXPECT_EQ(alert_cooldown_seconds(c), 60u);
    c.alert_window_seconds = 90;
    // Twelve errors with a request count of 0: the 5xx check does not look at the count, while the
    // p95 check needs at least 20 requests and stays quiet. So exactly one alert is expected.
    auto alerts = perf_alerts(summary(0, 12, 0), c);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "服务端 5xx 突增：近 1 分钟 12 次");  // 90 s: one whole minute
}

TEST(AlertConditions, PerfChecks) {
    // The 5xx check fires when the count reaches the threshold (10 of 10, not 9). The p95 check
    // needs enough requests and a value strictly above the budget, so 300.0 is quiet and 300.1 is
    // not. When both fire, 5xx comes first.
    struct Case {
        PerfWindowSummary s;
        std::uint64_t threshold_5xx;
        std::vector<std::string> want;
    } cases[] = {
        {summary(100, 10, 100), 10, {"http-5xx"}},
        {summary(100, 9, 100), 10, {}},
        {summary(19, 0, 900), 10, {}},            // too few requests for the p95 check
        {summary(20, 0, 900), 10, {"api-p95"}},
        {summary(50, 0, 300.0), 10, {}},          // equal to the budget
        {summary(50, 0, 300.1), 10, {"api-p95"}},
        {summary(50, 11, 301), 10, {"http-5xx", "api-p95"}},
        {summary(0, 0, 0), 0, {"http-5xx"}},      // threshold 0 fires on an empty buffer
    };
    for (const auto& c : cases) {
        // Built anew for each case so that the changed threshold does not carry over.
        HealthSettings config = alert_settings();
        config.alert_5xx_threshold = c.threshold_5xx;
        EXPECT_EQ(kinds(perf_alerts(c.s, config)), c.want) << c.s.count << "/" << c.s.errors_5xx << "/" << c.s.p95_ms;
    }
    // 300 seconds are shown as 5 minutes. 12 is over the threshold of 10, and 42 requests are
    // enough for the p95 of 412.5 to count.
    auto alerts = perf_alerts(summary(42, 12, 412.5), alert_settings());
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, "服务端 5xx 突增：近 5 分钟 12 次");
    EXPECT_EQ(alerts[0].detail, "近 5 分钟 5xx 次数 12（阈值 10），请检查服务端日志与 error_events。");
    EXPECT_EQ(alerts[1].title, "API P95 超预算：412.5ms > 300ms");
    EXPECT_EQ(alerts[1].detail, "近 5 分钟 42 次请求 P95 = 412.5ms（预算 300ms）。");
}

TEST(AlertConditions, ClientErrorCheck) {
    HealthSettings c = alert_settings();
    // 19 is one below the threshold and 20 meets it, so reaching the threshold is enough.
    EXPECT_TRUE(client_error_alerts(19, c).empty());
    auto alerts = client_error_alerts(20, c);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "前端错误突增：近 5 分钟上报 20 条");
    EXPECT_EQ(alerts[0].detail, "近 5 分钟前端上报 20 条（阈值 20），详见 client_errors 表。");
    c.alert_client_error_threshold = 0;
    // A negative count is treated as 0. With a threshold of 0 that still fires, and the title
    // shows 0 instead of -3.
    EXPECT_EQ(kinds(client_error_alerts(-3, c)), std::vector<std::string>{"client-errors"});
    EXPECT_EQ(client_error_alerts(-3, c)[0].title, "前端错误突增：近 5 分钟上报 0 条");
}

// Builds an application with low limits, so that two or three samples are enough to raise an
// alert. Tests place samples relative to one steady clock reading and pass times derived from it
// to run_cycle.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test::test_db();
        Config c;
        *c.health = alert_settings();
        c.paths->data_dir = std::filesystem::temp_directory_path() / db.unique_name("plk-mon");
        c.health->alert_5xx_threshold = 2;
        c.health->alert_min_requests = 3;
        c.health->api_p95_budget_ms = 100;
        // The client error table is not tied to one test, and rows from elsewhere may be in it. A
        // limit this high keeps that check silent until a test lowers it.
        c.health->alert_client_error_threshold = 1'000'000;
        c.health->alert_cooldown_seconds = 10;  // counts as 60
        state_ = test::build_test_app(c).state;
        http::HttpClientOptions o;
        o.total_timeout = 10s;
        client_ = std::make_shared<http::HttpClient>(test::test_runtime(), o);
    }

    // Takes the time as an argument, so a sample can be placed inside or outside the window at
    // will.
    void push(double ms, std::uint16_t status, Steady::time_point at) {
        state_->admin->perf_samples.push(PerfSample{"GET", "/api/x", at, ms, status});
    }

    std::shared_ptr<AppState> state_;
    std::shared_ptr<http::HttpClient> client_;
};

TEST_F(Monitor, CycleSendsInOrderAndHonoursCooldownPerKind) {
    FakeHttpServer webhook;
    AlertMonitor monitor(webhook.url("/hook"), state_, client_);
    auto now = Steady::now();
    // Three samples of 150 ms, two of them 5xx. That meets the limit of 2 errors and the minimum
    // of 3 requests, and 150 is above the budget of 100, so both performance alerts are due.
    push(150, 500, now - 10s);
    push(150, 502, now - 5s);
    push(150, 200, now);

    auto sent = sync_wait(monitor.run_cycle(now));
    EXPECT_EQ(kinds(sent), (std::vector<std::string>{"http-5xx", "api-p95"}));
    auto got = webhook.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/hook");
    EXPECT_EQ(got[0].headers.get("content-type"), "application/json");
    EXPECT_EQ(got[0].body,
              R"({"desp":"近 5 分钟 5xx 次数 2（阈值 2），请检查服务端日志与 error_events。","title":"[Pagelark] 服务端 5xx 突增：近 5 分钟 2 次"})");
    EXPECT_EQ(got[1].body,
              R"({"desp":"近 5 分钟 3 次请求 P95 = 150ms（预算 100ms）。","title":"[Pagelark] API P95 超预算：150ms > 100ms"})");

    // Within the cool-down the same kinds are dropped; a new kind still goes.
    auto& db = test::test_db();
    for (int i = 0; i < 2; ++i) {
        db.run(db.pool().execute("INSERT INTO client_errors (kind, created_at) VALUES ('error', NOW())"));
    }
    // Counts all recent rows, not just the two inserted above, and makes that number the
    // threshold. The check is then met exactly, whatever the table held before.
    auto count = db.run(db.pool().fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM client_errors WHERE created_at >= NOW() - INTERVAL 300 SECOND"));
    state_->config.health->alert_client_error_threshold = static_cast<std::uint64_t>(count);
    // One second short of the cool-down. The samples are still in the window, so only the
    // cool-down holds back the first two kinds.
    sent = sync_wait(monitor.run_cycle(now + 59s));
    EXPECT_EQ(kinds(sent), std::vector<std::string>{"client-errors"});
    ASSERT_EQ(webhook.requests().size(), 3u);
    EXPECT_NE(webhook.requests()[2].body.find("前端错误突增：近 5 分钟上报 " + std::to_string(count) + " 条"),
              std::string::npos);

    // 60 s after the first send the first two kinds are due again.
    sent = sync_wait(monitor.run_cycle(now + 60s));
    EXPECT_EQ(kinds(sent), (std::vector<std::string>{"http-5xx", "api-p95"}));
    EXPECT_EQ(webhook.requests().size(), 5u);
}

TEST_F(Monitor, FailedDeliveryStillStartsTheCooldown) {
    // Nothing is expected to listen on this port, so the delivery fails. run_cycle still returns
    // the alert: its result lists what was attempted, not what arrived.
    AlertMonitor monitor("http://127.0.0.1:1/hook", state_, client_);
    auto now = Steady::now();
    // Two errors reach the 5xx limit. At 10 ms and with only two requests the p95 check cannot
    // join in.
    push(10, 500, now);
    push(10, 500, now);
    EXPECT_EQ(kinds(sync_wait(monitor.run_cycle(now))), std::vector<std::string>{"http-5xx"});
    EXPECT_TRUE(sync_wait(monitor.run_cycle(now + 30s)).empty());
    EXPECT_EQ(kinds(sync_wait(monitor.run_cycle(now + 61s))), std::vector<std::string>{"http-5xx"});
}

TEST_F(Monitor, SamplesOutsideTheWindowDoNotCount) {
    FakeHttpServer webhook;
    AlertMonitor monitor(webhook.url(), state_, client_);
    auto now = Steady::now();
    // Three slow failures would raise both alerts if they counted. The youngest is one second past
    // the window of 300 seconds.
    push(500, 500, now - 301s);
    push(500, 500, now - 302s);
    push(500, 500, now - 400s);
    EXPECT_TRUE(sync_wait(monitor.run_cycle(now)).empty());
    EXPECT_TRUE(webhook.requests().empty());
}

TEST_F(Monitor, NoWebhookNoTask) {
    // A started loop holds the state for good; without a webhook none starts.
    state_->config.health->alert_webhook_url.clear();
    // The reference count serves as the probe: a running loop keeps its own copy of the shared
    // pointer, so the count rises if and only if something took hold of the state.
    auto held = state_.use_count();
    spawn_monitor_alert_task(ServerJobKey::at_start_up(), state_);
    EXPECT_EQ(state_.use_count(), held);
    state_->config.health->alert_webhook_url = "http://127.0.0.1:9/hook";
    spawn_monitor_alert_task(ServerJobKey::at_start_up(), state_);
    EXPECT_GT(state_.use_count(), held);
}
