#pragma once
// Request samples: the bounded buffer the metrics middleware fills, and the
// two summaries (monitor window, per-route report) over one percentile rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::services {

struct PerfSample {
    std::string method;
    std::string route;
    std::chrono::steady_clock::time_point at;
    double duration_ms = 0.0;
    std::uint16_t status = 0;
};

// FIFO of the most recent samples behind one mutex; the oldest sample goes
// when the buffer is full. The capacity is at least 100.
class PerfSampleBuffer {
public:
    // Oldest-first access to the samples while the buffer's lock is held.
    class View {
    public:
        std::size_t size() const noexcept { return count_; }
        const PerfSample& operator[](std::size_t i) const { return (*ring_)[(start_ + i) % ring_->size()]; }
        template <class F>
        void for_each(F&& f) const {
            for (std::size_t i = 0; i < count_; ++i) f((*this)[i]);
        }

    private:
        friend class PerfSampleBuffer;
        View(const std::vector<PerfSample>* ring, std::size_t start, std::size_t count)
            : ring_(ring), start_(start), count_(count) {}
        const std::vector<PerfSample>* ring_;
        std::size_t start_;
        std::size_t count_;
    };

    explicit PerfSampleBuffer(std::size_t max_samples);
    PerfSampleBuffer(const PerfSampleBuffer&) = delete;
    PerfSampleBuffer& operator=(const PerfSampleBuffer&) = delete;

    std::size_t max_samples() const noexcept { return max_; }
    std::size_t size() const;
    // Appends a sample as given (its `at` included).
    void push(PerfSample sample);
    // Runs fn(const View&) under the lock; keep fn short, request threads wait.
    template <class F>
    decltype(auto) read(F&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(View(&ring_, start_, ring_.size()));
    }
    std::vector<PerfSample> snapshot() const;

private:
    std::size_t max_;
    mutable std::mutex mutex_;
    std::vector<PerfSample> ring_;  // grows to max_, then wraps at start_
    std::size_t start_ = 0;
};

// Appends one sample recorded now.
void push_perf_sample(PerfSampleBuffer& buffer, std::string_view method, std::string_view route,
                      std::uint16_t status, double duration_ms);

// Index of the q-th percentile in n ascending values (n > 0): n*q/100
// rounded half away from zero, minus 1, clamped to [0, n-1].
std::size_t percentile_index(std::size_t n, double q) noexcept;
// v rounded to one decimal, halves away from zero.
double round1(double v) noexcept;

struct PerfWindowSummary {
    std::uint64_t count = 0;
    std::uint64_t errors_5xx = 0;
    double p95_ms = 0.0;
};

// Samples whose age in whole seconds is at most `window_secs` (0 counts as
// 1), or that lie after now.
PerfWindowSummary summarize_perf_window(const PerfSampleBuffer& buffer, std::uint64_t window_secs);
PerfWindowSummary summarize_perf_window(const PerfSampleBuffer& buffer, std::uint64_t window_secs,
                                        std::chrono::steady_clock::time_point now);

struct RouteStats {
    std::optional<std::string> name;
    std::string method;
    std::string route;
    std::uint64_t count = 0;
    std::uint64_t errors = 0;
    double avg_ms = 0.0;
    double p50_ms = 0.0;
    double p95_ms = 0.0;
    double p99_ms = 0.0;
    double max_ms = 0.0;
    std::uint64_t budget_ms = 0;
    bool budget_ok = true;
};

// Pure; the caller holds the buffer's lock while the pointers are in use.
RouteStats summarize_route_samples(std::optional<std::string> name, std::string method, std::string route,
                                   const std::vector<const PerfSample*>& samples, std::uint64_t budget_ms);

}  // namespace pagelark::services
