#pragma once
// The results of jobs that a route starts one after another and collects in
// order: one slot per job, filled once, by the job itself or by the route
// when the job's time is up. run_slots starts them, a few at a time. The
// jobs run on tasks of their own, so they watch the board's stop, never the
// request's event: the route sets it once it waits for them no longer (it
// has them all, or its client has gone).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "core/task.hpp"
#include "services/request_waits.hpp"

namespace pagelark::services::bookstore {

template <class T>
class SlotBoard {
public:
    using Clock = std::chrono::steady_clock;

    explicit SlotBoard(std::size_t slots) : done_(slots) {}

    std::size_t size() const { return done_.size(); }

    // Fills the slot unless it is filled already.
    void settle(std::size_t slot, T value) {
        {
            std::lock_guard lock(mu_);
            if (!done_[slot]) done_[slot] = std::move(value);
        }
        settled_.set();
    }

    // Of the first `started` slots, fills each one past its end with
    // timed_out(slot); the number of those still running.
    template <class TimedOut>
    std::size_t expire(std::size_t started, const std::vector<Clock::time_point>& ends, TimedOut timed_out) {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        std::size_t running = 0;
        for (std::size_t i = 0; i < started; ++i) {
            if (done_[i]) continue;
            if (now >= ends[i])
                done_[i] = timed_out(i);
            else
                ++running;
        }
        return running;
    }

    // Waits until a slot is settled or the first of the running ones' ends
    // has come (the route then expires it), or `gone` is set; true when
    // settled.
    Event::Awaiter wait(Runtime& rt, std::size_t started, const std::vector<Clock::time_point>& ends,
                        const Event* gone) {
        auto first = Clock::time_point::max();
        {
            std::lock_guard lock(mu_);
            for (std::size_t i = 0; i < started; ++i)
                if (!done_[i]) first = std::min(first, ends[i]);
        }
        const auto now = Clock::now();
        return settled_.wait_for(rt, first > now ? first - now : Clock::duration::zero(), gone);
    }

    // What the jobs' profiles stop on.
    const Event* stop() const { return &stop_; }
    void stop_jobs() { stop_.set(); }

    // Every slot's value, once none is running.
    std::vector<T> take() {
        std::lock_guard lock(mu_);
        std::vector<T> out;
        out.reserve(done_.size());
        for (auto& d : done_) out.push_back(std::move(*d));
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::optional<T>> done_;
    Event settled_{Event::Reset::Auto};
    Event stop_;
};

// Stops a board's jobs however the route leaves.
template <class Board>
struct JobsStopper {
    Board& board;
    ~JobsStopper() { board.stop_jobs(); }
};

// Starts the board's jobs in slot order, at most `limit` running at once,
// and gives every slot's value once none is running. start(slot) spawns the
// slot's job and gives the time by which it must end, or settles the slot
// itself and gives none; a job past its time is settled with timed_out(slot).
// Once `gone` (the request's client-gone event) is set it throws
// client_gone_error(); the board's jobs are stopped however it ends.
template <class T, class Start, class TimedOut>
Task<std::vector<T>> run_slots(Runtime& rt, SlotBoard<T>& board, std::size_t limit, Start start,
                               TimedOut timed_out, const Event* gone) {
    JobsStopper<SlotBoard<T>> stopper{board};
    const std::size_t slots = board.size();
    std::vector<typename SlotBoard<T>::Clock::time_point> ends(slots);
    std::size_t next = 0;
    while (true) {
        std::size_t running = board.expire(next, ends, timed_out);
        while (running < limit && next < slots) {
            if (auto end = start(next)) {
                ends[next] = *end;
                ++running;
            }
            ++next;
        }
        if (running == 0 && next == slots) break;
        co_await board.wait(rt, next, ends, gone);
        if (client_has_gone(gone)) throw client_gone_error();
    }
    co_return board.take();
}

}  // namespace pagelark::services::bookstore
