#pragma once
// The server's clock. It reads the system time unless a test pinned it to a
// fixed instant or shifted it; AppState holds one and time-based rules
// (token expiry, limiters, intervals) take it instead of reading the system
// clock themselves.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pagelark {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::system_clock::duration;

    time_point now_utc() const noexcept {
        time_point base = pinned_.load(std::memory_order_acquire)
                              ? time_point(duration(pinned_at_.load(std::memory_order_acquire)))
                              : std::chrono::system_clock::now();
        return base + duration(offset_.load(std::memory_order_acquire));
    }

    // Freezes the clock at `t` (any shift is cleared).
    void pin(time_point t) noexcept {
        offset_.store(0, std::memory_order_release);
        pinned_at_.store(t.time_since_epoch().count(), std::memory_order_release);
        pinned_.store(true, std::memory_order_release);
    }
    // Moves the clock forward (or back, with a negative duration).
    void advance(duration d) noexcept { offset_.fetch_add(d.count(), std::memory_order_acq_rel); }
    // Back to the system time.
    void reset() noexcept {
        pinned_.store(false, std::memory_order_release);
        offset_.store(0, std::memory_order_release);
    }

private:
    std::atomic<bool> pinned_{false};
    std::atomic<duration::rep> pinned_at_{0};
    std::atomic<duration::rep> offset_{0};
};

}  // namespace pagelark
