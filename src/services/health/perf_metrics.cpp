#include "services/health/perf_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace pagelark::services {

namespace {

constexpr std::size_t kMinSamples = 100;
constexpr std::size_t kReserveAtOnce = 4096;

double percentile(const std::vector<double>& sorted, double q) {
    return sorted[percentile_index(sorted.size(), q)];
}

}  // namespace

PerfSampleBuffer::PerfSampleBuffer(std::size_t max_samples)
    : max_(max_samples < kMinSamples ? kMinSamples : max_samples) {
    ring_.reserve(std::min(max_, kReserveAtOnce));
}

std::size_t PerfSampleBuffer::size() const {
    std::lock_guard lock(mutex_);
    return ring_.size();
}

void PerfSampleBuffer::push(PerfSample sample) {
    std::lock_guard lock(mutex_);
    if (ring_.size() < max_) {
        ring_.push_back(std::move(sample));
        return;
    }
    ring_[start_] = std::move(sample);
    start_ = (start_ + 1) % max_;
}

std::vector<PerfSample> PerfSampleBuffer::snapshot() const {
    return read([](const View& v) {
        std::vector<PerfSample> out;
        out.reserve(v.size());
        v.for_each([&](const PerfSample& s) { out.push_back(s); });
        return out;
    });
}

void push_perf_sample(PerfSampleBuffer& buffer, std::string_view method, std::string_view route,
                      std::uint16_t status, double duration_ms) {
    buffer.push(PerfSample{std::string(method), std::string(route), std::chrono::steady_clock::now(), duration_ms,
                           status});
}

std::size_t percentile_index(std::size_t n, double q) noexcept {
    if (n == 0) return 0;
    double rank = std::round(static_cast<double>(n) * q / 100.0) - 1.0;
    if (!(rank > 0.0)) return 0;  // also NaN
    if (rank >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::size_t>(rank);
}

double round1(double v) noexcept { return std::round(v * 10.0) / 10.0; }

PerfWindowSummary summarize_perf_window(const PerfSampleBuffer& buffer, std::uint64_t window_secs) {
    return summarize_perf_window(buffer, window_secs, std::chrono::steady_clock::now());
}

PerfWindowSummary summarize_perf_window(const PerfSampleBuffer& buffer, std::uint64_t window_secs,
                                        std::chrono::steady_clock::time_point now) {
    const std::uint64_t w = window_secs == 0 ? 1 : window_secs;
    // The lock is held through the sort: the summary is of one consistent moment.
    return buffer.read([&](const PerfSampleBuffer::View& view) {
        PerfWindowSummary out;
        std::vector<double> durations;
        durations.reserve(view.size());
        view.for_each([&](const PerfSample& s) {
            if (s.at <= now) {
                auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.at).count();
                if (static_cast<std::uint64_t>(age) > w) return;
            }
            durations.push_back(s.duration_ms);
            if (s.status >= 500) ++out.errors_5xx;
        });
        out.count = durations.size();
        if (!durations.empty()) {
            std::sort(durations.begin(), durations.end());
            out.p95_ms = round1(percentile(durations, 95.0));
        }
        return out;
    });
}

RouteStats summarize_route_samples(std::optional<std::string> name, std::string method, std::string route,
                                   const std::vector<const PerfSample*>& samples, std::uint64_t budget_ms) {
    RouteStats out;
    out.name = std::move(name);
    out.method = std::move(method);
    out.route = std::move(route);
    out.budget_ms = budget_ms;
    if (samples.empty()) return out;

    std::vector<double> durations;
    durations.reserve(samples.size());
    double sum = 0.0;
    for (const PerfSample* s : samples) {
        durations.push_back(s->duration_ms);
        sum += s->duration_ms;
        if (s->status >= 500) ++out.errors;
    }
    if (durations.size() > 1) std::sort(durations.begin(), durations.end());
    out.count = durations.size();
    out.avg_ms = round1(sum / static_cast<double>(out.count));
    out.p50_ms = round1(percentile(durations, 50.0));
    double p95 = percentile(durations, 95.0);
    out.p95_ms = round1(p95);
    out.p99_ms = round1(percentile(durations, 99.0));
    out.max_ms = round1(durations.back());
    out.budget_ok = p95 <= static_cast<double>(budget_ms);
    return out;
}

}  // namespace pagelark::services
