#include "middleware/request_metrics.hpp"

#include <chrono>
#include <memory>

#include "core/event.hpp"
#include "core/utf8.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/perf_metrics.hpp"
#include "services/health/site_events.hpp"
#include "state.hpp"

namespace pagelark::middleware {

namespace {

// How long the error event of a 500 waits for a database connection.
constexpr auto kErrorEventWait = std::chrono::seconds(5);

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

}  // namespace

std::string metrics_path_label(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        std::string_view seg = utf8::cut_piece(path, '/');
        if (seg.empty()) continue;
        out += '/';
        if (all_digits(seg)) {
            out += "{id}";
        } else {
            out += seg;
        }
    }
    return out.empty() ? std::string("/") : out;
}

std::string metrics_route_label(std::string_view route_template, std::string_view path) {
    if (route_template == kForwardRoute) return metrics_path_label(path);
    if (!route_template.empty()) return std::string(route_template);
    return std::string(path);
}

http::Middleware request_metrics_middleware(std::shared_ptr<AppState> state) {
    return [state](http::Request& req, http::Next next) -> Task<http::Response> {
        std::string path = req.path.empty() ? std::string("/") : req.path;
        if (!path.starts_with("/api/") || path == "/api/health") co_return co_await next(req);

        std::string label = metrics_route_label(req.route, path);
        auto start = std::chrono::steady_clock::now();
        http::Response res = co_await next(req);
        auto elapsed = std::chrono::steady_clock::now() - start;
        double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        auto status = static_cast<std::uint16_t>(res.status);
        services::push_perf_sample(state->admin->perf_samples, req.method, label, status, ms);

        // The Python back end's own 500s are not this server's errors.
        if (res.status == 500 && !res.proxied) {
            std::string method(utf8::take_lead_chars(req.method, 16));
            std::string cut_path(utf8::take_lead_chars(path, 255));
            // Awaited before the answer: the console's counts of 500s read
            // these rows, so a flood of others' work must not drop them. Its
            // wait for a connection is short: a pool that has none for the
            // caller's share by then is what the 500 was about.
            auto gone = std::make_shared<Event>();
            auto timer = state->runtime.post_after(kErrorEventWait, [gone] { gone->set(); });
            co_await services::record_error_event(state->pool.watching(gone.get()), std::move(method),
                                                  std::move(cut_path));
            timer->cancel();
        }
        co_return res;
    };
}

}  // namespace pagelark::middleware
