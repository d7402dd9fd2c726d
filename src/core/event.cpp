/*
 * Implements the event as one state shared by its waiters and awaiters, with the flag, the queue
 * and the list of watches all under the state's mutex. Setting it raises the flag, grants queued
 * waiters and, for a manual event, also collects the waits elsewhere that named it as their stop.
 * Those waits register and unregister through the watch functions. Waiters are gathered under the
 * lock and woken after it is released.
 */
#include "core/event.hpp"

#include <vector>

namespace pagelark {

namespace detail {

struct EventState final : WaitQueue {
    explicit EventState(bool auto_reset) : auto_reset(auto_reset) {}
    const bool auto_reset;
    bool set = false;
    // Waits elsewhere that this event ends when set; each takes itself off
    // as it ends.
    WatchList watches;

    bool take_locked(std::int64_t) override {
        if (!set) return false;
        if (auto_reset) set = false;
        return true;
    }
    // With three queued, an auto-reset event grants the first, clears the flag and stops; a manual
    // one leaves the flag up and grants all three.
    void grant_locked(std::vector<WaiterPtr>& woken) override {
        while (set && !queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w->state = Waiter::State::Granted;
            woken.push_back(std::move(w));
            if (auto_reset) set = false;
        }
    }
    // An auto-reset grant that no one took up stays for the next waiter.
    void ungrant_locked(const Waiter&) override {
        if (auto_reset) set = true;
    }
};

std::shared_ptr<EventState> stop_state(const Event* stop) { return stop ? stop->s_ : nullptr; }

bool stop_is_set(EventState& stop) {
    std::lock_guard lock(stop.mutex);
    return stop.set;
}

// The flag is checked and the watch added under one lock, so a set() cannot fall between them and
// be missed. False means the stop was already set and nothing was registered.
bool watch_stop(EventState& stop, const std::shared_ptr<WaitQueue>& q, const WaiterPtr& w) {
    std::lock_guard lock(stop.mutex);
    if (stop.set) return false;
    w->watch = stop.watches.insert(stop.watches.end(), Watch{q, w});
    w->watched = true;
    return true;
}

void unwatch_stop(EventState& stop, Waiter& w) {
    std::lock_guard lock(stop.mutex);
    // Once set() has cleared the list, the stored iterator is dead; this flag keeps it from being
    // erased.
    if (!w.watched) return;
    stop.watches.erase(w.watch);
    w.watched = false;
}

}  // namespace detail

Event::Event(Reset reset) : s_(std::make_shared<detail::EventState>(reset == Reset::Auto)) {}

void Event::set() {
    std::vector<detail::WaiterPtr> woken;
    std::vector<std::pair<std::shared_ptr<detail::WaitQueue>, detail::WaiterPtr>> stopped;
    {
        std::lock_guard lock(s_->mutex);
        s_->set = true;
        s_->grant_locked(woken);
        if (!s_->auto_reset) {
            stopped.reserve(s_->watches.size());
            for (auto& watch : s_->watches) {
                auto q = watch.queue.lock();
                auto w = watch.waiter.lock();
                // A waiter being freed has ended and is on its way out.
                if (!q || !w) continue;
                w->watched = false;
                stopped.emplace_back(std::move(q), std::move(w));
            }
            s_->watches.clear();
        }
    }
    detail::resume_waiters(woken);
    // Runs with this event's mutex released, as each wait belongs to another queue.
    for (auto& [q, w] : stopped) detail::WaitQueue::time_out(q, w);
}

void Event::reset() {
    std::lock_guard lock(s_->mutex);
    s_->set = false;
}

bool Event::is_set() const {
    std::lock_guard lock(s_->mutex);
    return s_->set;
}

Event::Awaiter Event::wait(Runtime& rt) { return Awaiter(s_, rt, 0, std::nullopt); }

Event::Awaiter Event::wait_for(Runtime& rt, Runtime::Clock::duration limit, const Event* stop) {
    return Awaiter(s_, rt, 0, limit, stop);
}

std::size_t Event::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
}

std::size_t Event::watching() const {
    std::lock_guard lock(s_->mutex);
    return s_->watches.size();
}

}  // namespace pagelark
