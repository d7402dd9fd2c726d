/*
 * Turns recent request samples and the stored count of front-end errors into threshold alerts and
 * posts them as JSON to one webhook. The spawn function starts one detached loop, which owns an
 * AlertMonitor and awaits one cycle at a time. A cycle gathers candidates from the check
 * functions, filters them by the last send time of their kind, then logs and posts the rest in
 * order. As the loop's cycles never overlap, those send times need no lock; they live in memory
 * only, so a restart forgets them.
 */
#include "services/health/monitor_alert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/log.hpp"
#include "core/detached_work.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "http/client.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/health_settings.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"

namespace pagelark::services {

namespace {

constexpr std::string_view kTarget = "pagelark_backend::services::monitor_alert";
// The start-up log spells out 60s as text and the alert window has its own minimum of 60, so a
// change here has to be carried to both.
constexpr auto kCycle = std::chrono::seconds(60);
constexpr auto kWebhookTimeout = std::chrono::seconds(10);

spdlog::logger& logger() { return log::get(kTarget); }

// If building with the total timeout throws, a client with default options is used, to which
// kWebhookTimeout is not applied. An exception from that second construction reaches the caller.
std::shared_ptr<http::HttpClient> build_webhook_client(Runtime& rt) {
    http::HttpClientOptions o;
    o.total_timeout = kWebhookTimeout;
    try {
        return std::make_shared<http::HttpClient>(rt, o);
    } catch (const std::exception&) {
        return std::make_shared<http::HttpClient>(rt);
    }
}

}  // namespace

// The floor also keeps the minutes in the alert texts at 1 or more; they are rounded down, so a
// window of 90 s reads as 1.
std::uint64_t alert_window_seconds(const HealthSettings& settings) noexcept {
    return std::max<std::uint64_t>(settings.alert_window_seconds, 60);
}

std::uint64_t alert_cooldown_seconds(const HealthSettings& settings) noexcept {
    return std::max<std::uint64_t>(settings.alert_cooldown_seconds, 60);
}

std::string format_alert_ms(double v) {
    // Fixed notation can run long: the largest double has 309 digits and the smallest ones take
    // over 320 characters. 312.5 gives "312.5" and 300.0 gives "300".
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", v);
    return std::string(buf, p);
}

std::vector<PendingAlert> perf_alerts(const PerfWindowSummary& s, const HealthSettings& settings) {
    std::vector<PendingAlert> out;
    std::uint64_t minutes = alert_window_seconds(settings) / 60;
    // Reaching the threshold is enough: 10 errors alert at a threshold of 10, and a threshold of 0
    // is met even without errors.
    if (s.errors_5xx >= settings.alert_5xx_threshold) {
        out.push_back({"http-5xx", fmt::format("服务端 5xx 突增：近 {} 分钟 {} 次", minutes, s.errors_5xx),
                       fmt::format("近 {} 分钟 5xx 次数 {}（阈值 {}），请检查服务端日志与 error_events。", minutes,
                                   s.errors_5xx, settings.alert_5xx_threshold)});
    }
    // The minimum count keeps a few slow calls from raising the alert. The P95 arrives rounded to
    // 0.1 ms and must exceed the budget: at 300, a raw 300.04 has become 300.0 and passes, while
    // 300.1 alerts.
    if (s.count >= settings.alert_min_requests && s.p95_ms > static_cast<double>(settings.api_p95_budget_ms)) {
        std::string p95 = format_alert_ms(s.p95_ms);
        out.push_back({"api-p95", fmt::format("API P95 超预算：{}ms > {}ms", p95, settings.api_p95_budget_ms),
                       fmt::format("近 {} 分钟 {} 次请求 P95 = {}ms（预算 {}ms）。", minutes, s.count, p95,
                                   settings.api_p95_budget_ms)});
    }
    return out;
}

std::vector<PendingAlert> client_error_alerts(std::int64_t count, const HealthSettings& settings) {
    // A negative count would wrap to a huge number in the unsigned conversion, so it is taken as
    // 0.
    std::uint64_t n = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    if (n < settings.alert_client_error_threshold) return {};
    std::uint64_t minutes = alert_window_seconds(settings) / 60;
    return {{"client-errors", fmt::format("前端错误突增：近 {} 分钟上报 {} 条", minutes, n),
             fmt::format("近 {} 分钟前端上报 {} 条（阈值 {}），详见 client_errors 表。", minutes, n,
                         settings.alert_client_error_threshold)}};
}

namespace {

struct WebhookBody {
    std::string desp;
    std::string title;
};
PAGELARK_RECORD(WebhookBody, desp, title)

}  // namespace

std::string alert_webhook_body(const PendingAlert& alert) {
    return record_text<record_style::py>(WebhookBody{alert.detail, "[Pagelark] " + alert.title});
}

// cooldown_ reads state_, not the parameter, which has been moved from by then; state_ must
// therefore stay declared before cooldown_. The cool-down is fixed here for the monitor's life,
// while run_cycle reads the window and thresholds each time.
AlertMonitor::AlertMonitor(std::string webhook_url, std::shared_ptr<AppState> state,
                           std::shared_ptr<http::HttpClient> client)
    : url_(std::move(webhook_url)),
      state_(std::move(state)),
      client_(std::move(client)),
      cooldown_(static_cast<std::int64_t>(alert_cooldown_seconds(*state_->config.health))) {}

// A failed query counts as 0 reports, so the request checks of the same cycle still go out. The
// window is measured by the database's clock, not by the cycle's `now`.
Task<std::int64_t> AlertMonitor::count_client_errors(std::uint64_t window_secs) {
    try {
        co_return co_await state_->pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM client_errors WHERE created_at >= NOW() - INTERVAL ? SECOND", window_secs);
    } catch (const std::exception&) {
        co_return 0;
    }
}

// `now` is one instant for the sample window and the cool-downs, however long the query and the
// posts take. The result includes alerts whose post threw.
Task<std::vector<PendingAlert>> AlertMonitor::run_cycle(Clock::time_point now) {
    const HealthSettings& settings = *state_->config.health;
    std::uint64_t window = alert_window_seconds(settings);
    auto summary = summarize_perf_window(state_->admin->perf_samples, window, now);
    std::vector<PendingAlert> alerts = perf_alerts(summary, settings);
    for (auto& a : client_error_alerts(co_await count_client_errors(window), settings)) alerts.push_back(std::move(a));

    std::vector<PendingAlert> sent;
    for (auto& alert : alerts) {
        auto it = last_sent_.find(alert.kind);
        // With 1800 s, an alert sent at t is dropped at t + 1799 s and due again at t + 1800 s.
        // Each kind is held back on its own.
        if (it != last_sent_.end() && now - it->second < cooldown_) continue;
        // The cool-down starts now, whether or not the webhook takes the alert.
        last_sent_[alert.kind] = now;
        logger().warn("monitor_alert [{}] {}", alert.kind, alert.title);
        http::HttpRequest req;
        req.method = "POST";
        req.url = url_;
        req.headers.set("content-type", "application/json");
        req.body = alert_webhook_body(alert);
        try {
            co_await client_->send(std::move(req));
        } catch (const std::exception&) {
            // Delivery is best effort; nothing is retried.
        }
        sent.push_back(std::move(alert));
    }
    co_return sent;
}

void spawn_monitor_alert_task(const ServerJobKey& jobs, std::shared_ptr<AppState> state) {
    const HealthSettings& c = *state->config.health;
    if (c.alert_webhook_url.empty()) {
        logger().info("monitor_alert: ALERT_WEBHOOK_URL 未配置，仅记录看板指标");
        return;
    }
    logger().info("monitor_alert: 已启动（每 60s 体检，5xx≥{} / P95>{}ms / 前端错误≥{}）", c.alert_5xx_threshold,
                  c.api_p95_budget_ms, c.alert_client_error_threshold);
    // The loop outlives this call, so it gets its own copy of the URL and a shared owner of the
    // state.
    std::string url = c.alert_webhook_url;
    state->detached_work.start(jobs.job("monitor alert loop"), OwnBound{"one loop, started with the server"},
                               run_monitor_alert_loop(std::move(url), state));
}

Task<void> run_monitor_alert_loop(std::string webhook_url, std::shared_ptr<AppState> state) {
    AlertMonitor monitor(std::move(webhook_url), state, build_webhook_client(state->runtime));
    for (;;) {
        // Sleeping first puts the first check a minute after the start. The next sleep begins only
        // when a cycle is done, so slow posts lengthen the period.
        co_await state->runtime.sleep(kCycle);
        co_await monitor.run_cycle();
    }
}

}  // namespace pagelark::services
