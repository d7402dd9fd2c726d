#include "platform/child_exit.hpp"

#include <mutex>

namespace pagelark::platform {

// Shared with the reaper thread, which may call back after the waiter is gone.
struct ChildExit::State {
    Event ended;
    mutable std::mutex m;
    ExitStatus status;
};

ChildExit::ChildExit(const std::shared_ptr<ChildProcess>& child) : s_(std::make_shared<State>()) {
    child->on_exit([s = s_](ExitStatus st) {
        {
            std::lock_guard lock(s->m);
            s->status = st;
        }
        s->ended.set();
    });
}

Event& ChildExit::ended() noexcept { return s_->ended; }

ExitStatus ChildExit::status() const {
    std::lock_guard lock(s_->m);
    return s_->status;
}

Task<ExitStatus> ChildExit::wait(Runtime& rt) {
    auto s = s_;
    co_await s->ended.wait(rt);
    std::lock_guard lock(s->m);
    co_return s->status;
}

}  // namespace pagelark::platform
