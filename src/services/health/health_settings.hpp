#pragma once
// The health area's settings: request timings kept, the P95 budget, the
// front end's error reports and the monitor's alerts.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pagelark {

struct HealthSettings {
    std::uint64_t api_p95_budget_ms = 300;
    std::size_t perf_samples_max = 20000;
    bool client_errors_enabled = true;
    std::string alert_webhook_url;
    std::uint64_t alert_window_seconds = 300;
    std::uint64_t alert_5xx_threshold = 10;
    std::uint64_t alert_min_requests = 20;
    std::uint64_t alert_client_error_threshold = 20;
    std::uint64_t alert_cooldown_seconds = 1800;
};

}  // namespace pagelark
