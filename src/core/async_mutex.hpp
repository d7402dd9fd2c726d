#pragma once
#include <coroutine>
#include <deque>
#include <mutex>
#include <utility>

namespace pagelark {

class Runtime;

// A mutex that may be held across suspension points (database calls).
// Waiters resume on the runtime they passed, in arrival order.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    struct Awaiter {
        AsyncMutex& m;
        Runtime& rt;
        bool await_ready() noexcept { return m.try_lock(); }
        bool await_suspend(std::coroutine_handle<> h);
        Guard await_resume() noexcept { return Guard(&m); }
    };

    // co_await m.lock(rt) gives a Guard that unlocks when dropped.
    Awaiter lock(Runtime& rt) { return Awaiter{*this, rt}; }
    bool try_lock();
    void unlock();

private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::pair<std::coroutine_handle<>, Runtime*>> waiters_;
};

}  // namespace pagelark
