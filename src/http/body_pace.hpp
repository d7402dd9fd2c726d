#pragma once
// The minimum rate of a request body: what a body must bring in each window
// of waiting time, raised for one that holds much in memory.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "http/server_options.hpp"

namespace pagelark::http::wire {

// A body holding more than this in memory must also turn it over: see
// ServerOptions::body_hold_turnover.
constexpr std::uint64_t kTurnoverFrom = 1ull << 20;

// The minimum rate of a request body, counted over windows of waiting time.
struct BodyPace {
    explicit BodyPace(const ServerOptions& o)
        : BodyPace(std::chrono::duration_cast<std::chrono::milliseconds>(o.body_rate_window), o.body_min_rate,
                   std::chrono::duration_cast<std::chrono::milliseconds>(o.body_hold_turnover)) {}
    BodyPace(std::chrono::milliseconds w, std::uint64_t min_rate,
             std::chrono::milliseconds hold_turnover = std::chrono::milliseconds::zero())
        : window(w),
          window_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(1, w.count()))),
          turnover_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(0, hold_turnover.count()))),
          quota(std::max<std::uint64_t>(1, min_rate * window_ms / 1000)) {
        restart();
    }
    void restart() {
        left = window;
        need = quota;
        by_hold = false;
        if (held > kTurnoverFrom && turnover_ms > 0) {
            const std::uint64_t turnover = held * window_ms / turnover_ms;
            if (turnover > need) {
                need = turnover;
                by_hold = true;
            }
        }
        window_need = need;
    }
    // `bytes` arrived after `waited`: a window that got its quota starts again.
    void record(std::uint64_t bytes, std::chrono::steady_clock::duration waited) {
        if (bytes >= need) {
            restart();
            return;
        }
        need -= bytes;
        left -= waited;
    }
    // The rate the window that ran out asked for, in bytes a second.
    std::uint64_t rate() const { return window_need * 1000 / window_ms; }
    // When what has arrived in this window would have been on pace, the
    // window counted back from `now`: the further back, the further behind.
    std::chrono::steady_clock::time_point on_pace(std::chrono::steady_clock::time_point now) const {
        const auto spent = window - left;
        const std::uint64_t got = window_need > need ? window_need - need : 0;
        const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            window * (static_cast<double>(got) / static_cast<double>(std::max<std::uint64_t>(1, window_need))));
        return now - spent + due;
    }
    std::chrono::steady_clock::duration window;
    std::uint64_t window_ms;
    std::uint64_t turnover_ms;
    std::uint64_t quota;
    // What the body holds in memory, for the next window.
    std::uint64_t held = 0;
    std::chrono::steady_clock::duration left{};
    std::uint64_t need = 0;
    std::uint64_t window_need = 0;
    bool by_hold = false;  // the window's quota came from what the body holds
};

}  // namespace pagelark::http::wire
