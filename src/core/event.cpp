#include "core/event.hpp"

namespace pagelark {

namespace detail {

struct EventState final : WaitQueue {
    explicit EventState(bool auto_reset) : auto_reset(auto_reset) {}
    const bool auto_reset;
    bool set = false;

    bool take_locked(std::int64_t) override {
        if (!set) return false;
        if (auto_reset) set = false;
        return true;
    }
    void grant_locked(std::vector<WaiterPtr>& woken) override {
        while (set && !queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w->state = Waiter::State::Granted;
            woken.push_back(std::move(w));
            if (auto_reset) set = false;
        }
    }
};

}  // namespace detail

Event::Event(Reset reset) : s_(std::make_shared<detail::EventState>(reset == Reset::Auto)) {}

void Event::set() {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s_->mutex);
        s_->set = true;
        s_->grant_locked(woken);
    }
    detail::resume_waiters(woken);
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

Event::Awaiter Event::wait_for(Runtime& rt, Runtime::Clock::duration limit) { return Awaiter(s_, rt, 0, limit); }

std::size_t Event::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
}

}  // namespace pagelark
