/*
 * Keeps recent request samples in a ring of individually locked slots and reduces them to
 * percentiles, averages and error counts. A push draws a ticket, which fixes both the sample's
 * place in the order and its slot; the slot stores the ticket plus one, so that readers can tell a
 * current sample from an empty, pending or replaced one. The summaries work on durations they have
 * copied out, sort them with no slot locked, and share one percentile rule and one rounding.
 */
#include "services/health/perf_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "services/health/health_settings.hpp"

namespace pagelark::services {

namespace {

constexpr std::size_t kMinSamples = 100;

// `sorted` must be ascending and not empty: for size 0 percentile_index gives 0, which is no valid
// index here.
double percentile(const std::vector<double>& sorted, double q) {
    return sorted[percentile_index(sorted.size(), q)];
}

}  // namespace

PerfSampleBuffer::PerfSampleBuffer(const HealthSettings& settings) : PerfSampleBuffer(settings.perf_samples_max) {}

// max_ must stay declared before chunk_count_, which is computed from it. 20000 slots give (20000
// + 1023) / 1024 = 20 chunks; only the table of chunk pointers is allocated here.
PerfSampleBuffer::PerfSampleBuffer(std::size_t max_samples)
    : max_(max_samples < kMinSamples ? kMinSamples : max_samples),
      chunk_count_((max_ + kChunk - 1) / kChunk) {
    chunks_ = std::make_unique<std::atomic<Slot*>[]>(chunk_count_);
    for (std::size_t i = 0; i < chunk_count_; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

// No push or reader may still be running. Chunks never used are null, which delete[] accepts.
PerfSampleBuffer::~PerfSampleBuffer() {
    for (std::size_t i = 0; i < chunk_count_; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

// The acquire pairs with the release in the destructor, so a holder sees the previous holder's
// writes. The lock is not recursive: a for_each callback that pushes to the same buffer can land
// on the slot it holds and spin forever.
PerfSampleBuffer::SlotLock::SlotLock(Slot& slot) : slot_(slot) {
    // Held for one copy of a sample, so a short spin nearly always wins.
    for (int spins = 0; slot_.busy.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins >= 64) std::this_thread::yield();
    }
}

PerfSampleBuffer::Slot* PerfSampleBuffer::find_slot(std::uint64_t ticket) const {
    std::size_t index = static_cast<std::size_t>(ticket % max_);
    Slot* chunk = chunks_[index / kChunk].load(std::memory_order_acquire);
    // Null means that no push has allocated this chunk yet; a reader can meet that when a ticket
    // is drawn but its slot not yet reached.
    return chunk ? chunk + index % kChunk : nullptr;
}

PerfSampleBuffer::Slot& PerfSampleBuffer::slot_for(std::uint64_t ticket) {
    // With max_ 20000, ticket 21500 maps to index 1500, which is slot 476 of chunk 1.
    std::size_t index = static_cast<std::size_t>(ticket % max_);
    auto& cell = chunks_[index / kChunk];
    Slot* chunk = cell.load(std::memory_order_acquire);
    if (!chunk) {
        auto* fresh = new Slot[kChunk];
        // Two pushers may both find the chunk missing. One publishes its array; for the other the
        // failed exchange loads the winner's pointer into `chunk`, and it frees its own.
        if (cell.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            chunk = fresh;
        } else {
            delete[] fresh;
        }
    }
    return chunk[index % kChunk];
}

std::size_t PerfSampleBuffer::size() const {
    // next_ counts the tickets ever drawn, so the result can briefly include samples still being
    // written.
    return static_cast<std::size_t>(std::min<std::uint64_t>(next_.load(std::memory_order_acquire), max_));
}

void PerfSampleBuffer::push(const PerfSample& sample) {
    push(sample.method, sample.route, sample.at, sample.duration_ms, sample.status);
}

void PerfSampleBuffer::push(std::string_view method, std::string_view route, std::chrono::steady_clock::time_point at,
                            double duration_ms, std::uint16_t status) {
    // Relaxed is enough: the counter only has to hand out distinct tickets, and the slot's lock
    // publishes the sample.
    const std::uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slot_for(ticket);
    SlotLock lock(slot);
    // A pusher delayed by a whole lap of the ring must not overwrite the newer sample.
    if (slot.ticket > ticket) return;
    slot.ticket = ticket + 1;
    // Assigning keeps the slot's string capacity, so a steady load allocates nothing.
    slot.sample.method.assign(method);
    slot.sample.route.assign(route);
    slot.sample.at = at;
    slot.sample.duration_ms = duration_ms;
    slot.sample.status = status;
}

std::vector<PerfSample> PerfSampleBuffer::snapshot() const {
    std::vector<PerfSample> out;
    out.reserve(size());
    for_each([&](const PerfSample& s) { out.push_back(s); });
    return out;
}

void push_perf_sample(PerfSampleBuffer& buffer, std::string_view method, std::string_view route,
                      std::uint16_t status, double duration_ms) {
    buffer.push(method, route, std::chrono::steady_clock::now(), duration_ms, status);
}

// For n = 10 and q = 95, 9.5 rounds to 10 and gives index 9; q = 50 gives index 4. The bounds are
// tested as doubles because casting NaN or an out-of-range value to an integer is undefined.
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
    PerfWindowSummary out;
    std::vector<double> durations;
    durations.reserve(buffer.size());
    buffer.for_each([&](const PerfSample& s) {
        // A sample pushed after `now` was taken skips the age test, where a negative age would
        // turn into a huge unsigned one and drop it.
        if (s.at <= now) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.at).count();
            // The age is cut to whole seconds, so 300.9 s still lies in a window of 300.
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
}

RouteStats summarize_route_samples(std::optional<std::string> name, std::string method, std::string route,
                                   const std::vector<const PerfSample*>& samples, std::uint64_t budget_ms) {
    RouteStats out;
    out.name = std::move(name);
    out.method = std::move(method);
    out.route = std::move(route);
    out.budget_ms = budget_ms;
    // A route without samples keeps zero timings and budget_ok true, with its budget filled in.
    if (samples.empty()) return out;

    std::vector<double> durations;
    durations.reserve(samples.size());
    double sum = 0.0;
    for (const PerfSample* s : samples) {
        durations.push_back(s->duration_ms);
        sum += s->duration_ms;
        if (s->status >= 500) ++out.errors;
    }
    // The percentiles need ascending order, and it makes back() the maximum.
    if (durations.size() > 1) std::sort(durations.begin(), durations.end());
    out.count = durations.size();
    out.avg_ms = round1(sum / static_cast<double>(out.count));
    out.p50_ms = round1(percentile(durations, 50.0));
    double p95 = percentile(durations, 95.0);
    out.p95_ms = round1(p95);
    out.p99_ms = round1(percentile(durations, 99.0));
    out.max_ms = round1(durations.back());
    // Compared before rounding: 300.04 ms is reported as 300.0 yet fails a budget of 300.
    out.budget_ok = p95 <= static_cast<double>(budget_ms);
    return out;
}

}  // namespace pagelark::services
