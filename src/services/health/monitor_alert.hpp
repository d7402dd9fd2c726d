#pragma once
// The alert monitor: once a minute it checks the recent request samples and
// the front-end error reports, and posts threshold alerts to a webhook, at
// most once per cool-down for each kind of alert.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server_job.hpp"
#include "core/task.hpp"
#include "services/health/perf_metrics.hpp"

namespace pagelark {
struct AppState;
struct HealthSettings;
}  // namespace pagelark

namespace pagelark::http {
class HttpClient;
}

namespace pagelark::services {

struct PendingAlert {
    std::string kind;  // "http-5xx", "api-p95" or "client-errors"
    std::string title;
    std::string detail;
};

// Window and cool-down as used: never below 60 s.
std::uint64_t alert_window_seconds(const HealthSettings& settings) noexcept;
std::uint64_t alert_cooldown_seconds(const HealthSettings& settings) noexcept;

// The shortest decimal that reads back as `v`, without exponent or ".0".
std::string format_alert_ms(double v);

// The "http-5xx" and "api-p95" checks, in that order.
std::vector<PendingAlert> perf_alerts(const PerfWindowSummary& summary, const HealthSettings& settings);
// The "client-errors" check for a count of reports in the window.
std::vector<PendingAlert> client_error_alerts(std::int64_t count, const HealthSettings& settings);

// {"desp":detail,"title":"[Pagelark] "+title}
std::string alert_webhook_body(const PendingAlert& alert);

// The state of one monitor task.
class AlertMonitor {
public:
    using Clock = std::chrono::steady_clock;

    AlertMonitor(std::string webhook_url, std::shared_ptr<AppState> state, std::shared_ptr<http::HttpClient> client);

    // Builds this cycle's alerts, drops those still in their cool-down and
    // sends the rest one after another; returns the alerts sent.
    Task<std::vector<PendingAlert>> run_cycle(Clock::time_point now);
    Task<std::vector<PendingAlert>> run_cycle() { return run_cycle(Clock::now()); }

private:
    Task<std::int64_t> count_client_errors(std::uint64_t window_secs);

    std::string url_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<http::HttpClient> client_;
    std::chrono::seconds cooldown_;
    std::map<std::string, Clock::time_point> last_sent_;
};

// Starts the monitor when ALERT_WEBHOOK_URL is set (logs either way).
void spawn_monitor_alert_task(const ServerJobKey& jobs, std::shared_ptr<AppState> state);
// Runs until the process ends: a cycle every 60 s.
Task<void> run_monitor_alert_loop(std::string webhook_url, std::shared_ptr<AppState> state);

}  // namespace pagelark::services
