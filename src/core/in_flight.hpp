#pragma once
// A count of work in flight, and a wait for it to reach zero (a drain), on
// the waiter queue of core/semaphore.hpp. Light header: no Asio.
#include <cstdint>
#include <memory>
#include <utility>

#include "core/semaphore.hpp"

namespace pagelark {

namespace detail {
struct InFlightState;
}  // namespace detail

class InFlight {
public:
    InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // One piece of work, counted while held; dropped on any thread.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<detail::InFlightState> s) : s_(std::move(s)) {}
        Hold(Hold&& o) noexcept = default;
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Hold() { release(); }
        explicit operator bool() const noexcept { return s_ != nullptr; }
        void release() noexcept;

    private:
        std::shared_ptr<detail::InFlightState> s_;
    };

    class Awaiter : public detail::WaitAwaiter {
    public:
        using WaitAwaiter::WaitAwaiter;
        bool await_resume() const noexcept { return granted(); }
    };

    Hold hold();
    std::int64_t count() const;
    // co_await work.drained_for(rt, limit): true once nothing is in flight
    // (at once when nothing is), false once `limit` passed or `stop` was set.
    // Resumes on the I/O thread it left.
    Awaiter drained_for(Runtime& rt, Runtime::Clock::duration limit, const Event* stop = nullptr);
    // Queued waiters (tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::InFlightState> s_;
};

}  // namespace pagelark
