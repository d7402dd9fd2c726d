/*
 * Takes the lock at once when it is free; otherwise queues the coroutine until an unlock hands it
 * ownership.
 */
#include "core/async_mutex.hpp"

#include "core/runtime.hpp"

namespace pagelark {

bool AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

bool AsyncMutex::Awaiter::await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lock(m.mutex_);
    // Checked again under the mutex: an unlock since await_ready failed would have found no waiter
    // to resume.
    if (!m.locked_) {
        m.locked_ = true;
        return false;
    }
    m.waiters_.emplace_back(h, &rt);
    return true;
}

void AsyncMutex::unlock() {
    std::pair<std::coroutine_handle<>, Runtime*> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Ownership passes straight to the first waiter.
        next = waiters_.front();
        // locked_ stays true, so no try_lock can get in before the waiter resumes.
        waiters_.pop_front();
    }
    auto h = next.first;
    next.second->post([h] { h.resume(); });
}

}  // namespace pagelark
