#pragma once
// Request samples: the bounded buffer the metrics middleware fills, and the
// two summaries (monitor window, per-route report) over one percentile rule.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_fields.hpp"

namespace pagelark {
struct HealthSettings;
}

namespace pagelark::services {

struct PerfSample {
    std::string method;
    std::string route;
    std::chrono::steady_clock::time_point at;
    double duration_ms = 0.0;
    std::uint16_t status = 0;
};

// FIFO of the most recent samples; the oldest sample goes when the buffer is
// full. The capacity is at least 100. A push takes a ticket from one atomic
// counter and locks only its own slot, so recording never waits for a
// reader, which copies slot by slot and does its sorting afterwards.
class PerfSampleBuffer {
public:
    explicit PerfSampleBuffer(std::size_t max_samples);
    explicit PerfSampleBuffer(const HealthSettings& settings);
    ~PerfSampleBuffer();
    PerfSampleBuffer(const PerfSampleBuffer&) = delete;
    PerfSampleBuffer& operator=(const PerfSampleBuffer&) = delete;

    std::size_t max_samples() const noexcept { return max_; }
    std::size_t size() const;
    // Appends a sample as given (its `at` included).
    void push(const PerfSample& sample);
    void push(std::string_view method, std::string_view route, std::chrono::steady_clock::time_point at,
              double duration_ms, std::uint16_t status);
    // Calls fn(const PerfSample&) for each sample, oldest first, holding only
    // that sample's slot; keep fn to a copy. Returns how many it visited.
    template <class F>
    std::size_t for_each(F&& fn) const {
        const std::uint64_t end = next_.load(std::memory_order_acquire);
        const std::uint64_t begin = end > max_ ? end - max_ : 0;
        std::size_t visited = 0;
        for (std::uint64_t ticket = begin; ticket < end; ++ticket) {
            Slot* slot = find_slot(ticket);
            if (!slot) continue;
            SlotLock lock(*slot);
            if (slot->ticket != ticket + 1) continue;  // not written yet, or already replaced
            fn(static_cast<const PerfSample&>(slot->sample));
            ++visited;
        }
        return visited;
    }
    std::vector<PerfSample> snapshot() const;

private:
    // A cache line or two of its own, so that neighbouring pushes do not contend.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::uint64_t ticket = 0;  // the ticket written plus one; 0 while empty
        PerfSample sample;
    };
    class SlotLock {
    public:
        explicit SlotLock(Slot& slot);
        ~SlotLock() { slot_.busy.store(false, std::memory_order_release); }
        SlotLock(const SlotLock&) = delete;
        SlotLock& operator=(const SlotLock&) = delete;

    private:
        Slot& slot_;
    };
    static constexpr std::size_t kChunk = 1024;  // slots are allocated a chunk at a time, when first used

    Slot* find_slot(std::uint64_t ticket) const;
    Slot& slot_for(std::uint64_t ticket);

    std::size_t max_;
    std::unique_ptr<std::atomic<Slot*>[]> chunks_;
    std::size_t chunk_count_;
    std::atomic<std::uint64_t> next_{0};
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
PAGELARK_RECORD(RouteStats, name, method, route, count, errors, avg_ms, p50_ms, p95_ms, p99_ms, max_ms, budget_ms,
                budget_ok)
PAGELARK_OMIT_EMPTY(RouteStats, name)

// Pure.
RouteStats summarize_route_samples(std::optional<std::string> name, std::string method, std::string route,
                                   const std::vector<const PerfSample*>& samples, std::uint64_t budget_ms);

}  // namespace pagelark::services
