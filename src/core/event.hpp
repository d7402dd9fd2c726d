#pragma once
// An event to wait for, on the waiter queue of core/semaphore.hpp (whose
// rule every awaiter keeps). A manual event also ends other waits that name
// it as their stop (a request's client gone). Light header: no Asio.
#include <chrono>
#include <memory>

#include "core/semaphore.hpp"

namespace pagelark {

namespace detail {
struct EventState;
}  // namespace detail

class Event {
public:
    // Manual: set() wakes every waiter and the event stays set until
    // reset(). Auto: set() wakes one waiter, or, with none waiting, is kept
    // for the next wait; a wait that finds it set takes it.
    enum class Reset { Manual, Auto };
    explicit Event(Reset reset = Reset::Manual);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    class Awaiter : public detail::WaitAwaiter {
    public:
        using WaitAwaiter::WaitAwaiter;
        bool await_resume() const noexcept { return granted(); }
    };

    void set();
    void reset();
    bool is_set() const;
    // co_await ev.wait(rt): resumes on the I/O thread it left once set.
    Awaiter wait(Runtime& rt);
    // co_await ev.wait_for(rt, d): true when set, false once `limit` passed
    // or `stop` was set (the waiter leaves the queue then).
    Awaiter wait_for(Runtime& rt, Runtime::Clock::duration limit, const Event* stop = nullptr);
    // Queued waiters, and waits elsewhere that name it as their stop (tests).
    std::size_t waiting() const;
    std::size_t watching() const;

private:
    friend std::shared_ptr<detail::EventState> detail::stop_state(const Event*);
    std::shared_ptr<detail::EventState> s_;
};

}  // namespace pagelark
