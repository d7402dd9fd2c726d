/*
 * Counts work in flight and wakes the waiting drains when the count is back at zero. A hold adds
 * one under the mutex and takes it off on release; the last release empties the waiter queue under
 * that same lock.
 */
#include "core/in_flight.hpp"

#include <vector>

namespace pagelark {

namespace detail {

struct InFlightState final : WaitQueue {
    std::int64_t count = 0;

    bool take_locked(std::int64_t) override { return count == 0; }
    void grant_locked(std::vector<WaiterPtr>& woken) override {
        if (count != 0) return;
        while (!queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w->state = Waiter::State::Granted;
            woken.push_back(std::move(w));
        }
    }
};

}  // namespace detail

InFlight::InFlight() : s_(std::make_shared<detail::InFlightState>()) {}

void InFlight::Hold::release() noexcept {
    if (!s_) return;
    // Emptying s_ first makes a second release, such as the destructor's, return early instead of
    // counting down twice.
    auto s = std::move(s_);
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s->mutex);
        --s->count;
        s->grant_locked(woken);
    }
    // Runs after the lock is gone, so a resumed waiter can take the mutex again.
    detail::resume_waiters(woken);
}

InFlight::Hold InFlight::hold() {
    std::lock_guard lock(s_->mutex);
    ++s_->count;
    return Hold(s_);
}

std::int64_t InFlight::count() const {
    std::lock_guard lock(s_->mutex);
    return s_->count;
}

InFlight::Awaiter InFlight::drained_for(Runtime& rt, Runtime::Clock::duration limit, const Event* stop) {
    return Awaiter(s_, rt, 0, limit, stop);
}

std::size_t InFlight::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
}

}  // namespace pagelark
