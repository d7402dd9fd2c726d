#include "routers/admin_perf.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_perf.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/health_settings.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"

namespace pagelark::routers {

namespace {

constexpr std::uint64_t kDefaultWindow = 3600;

// An unsigned decimal with an optional "+", refused in the query reader's words.
std::uint64_t parse_window(std::string_view text) {
    if (text.empty()) reject_query("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) reject_query("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') reject_query("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            reject_query("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

void add_admin_perf_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/api/admin/performance", admin(state, [](const StatePtr& state, http::Request& req,
                                                         const AdminUser&) -> Task<http::Response> {
        auto q = read_query<services::admin::PerfQuery>(req.query);
        std::uint64_t window = q.window ? parse_window(*q.window) : kDefaultWindow;
        window = std::clamp<std::uint64_t>(window, 60, 86400);
        auto report = services::admin::build_perf_report(state->admin->perf_samples, window,
                                                         state->config.health->api_p95_budget_ms);
        co_return answer_py(report);
    }));

    router.get("/api/admin/storage", admin(state, calls(services::admin::admin_storage, answer_py)));
}

}  // namespace pagelark::routers
