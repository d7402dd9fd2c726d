#pragma once
// The process runtime as routers and services see it: I/O threads that run
// coroutines, a pool for blocking work, and timers. The Asio implementation
// lives in http/io_runtime.cpp.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/task.hpp"

namespace pagelark {

class DetachedWork;

class Runtime {
public:
    using Clock = std::chrono::steady_clock;

    Runtime();  // core/detached_work.cpp
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    virtual ~Runtime() = default;

    // The one start of work that nobody awaits (core/detached_work.hpp),
    // for all that runs here: reached from the runtime so that work started
    // before the application state exists (the Python supervisor) or below
    // it (the proxy's relays) starts the same way as a request's.
    DetachedWork& detached_work() { return *detached_; }

    // Runs fn on an I/O thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the blocking pool.
    virtual void post_blocking(std::function<void()> fn) = 0;
    // A timer armed by post_after. Dropping the handle leaves it armed;
    // cancel() (any thread) lets go of the callback at once, unrun if it has
    // not begun, so that nothing it holds outlives a wait that ended first.
    class Timer {
    public:
        explicit Timer(std::function<void()> fn) : fn_(std::move(fn)) {}
        virtual ~Timer() = default;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        void cancel() noexcept {
            auto fn = take();
            if (fn) cancelled();
        }
        // The runtime, once the time has come: runs the callback unless it
        // was cancelled.
        void fire() {
            if (auto fn = take()) fn();
        }
        bool armed() const {
            std::lock_guard lock(m_);
            return static_cast<bool>(fn_);
        }

    protected:
        // What the runtime frees of its own once the callback is let go.
        virtual void cancelled() noexcept {}

    private:
        std::function<void()> take() noexcept {
            std::lock_guard lock(m_);
            return std::exchange(fn_, {});
        }
        mutable std::mutex m_;
        std::function<void()> fn_;
    };
    using TimerPtr = std::shared_ptr<Timer>;

    // Runs fn on an I/O thread once `delay` has passed, unless the timer is
    // cancelled first.
    virtual TimerPtr post_after(Clock::duration delay, std::function<void()> fn) = 0;

    // The calling I/O thread, for post_to; kNoHome elsewhere. Work that
    // leaves an I/O thread comes back to the same one where it can.
    static constexpr std::size_t kNoHome = static_cast<std::size_t>(-1);
    virtual std::size_t home() const { return kNoHome; }
    // Runs fn on the I/O thread `home` names (any I/O thread for kNoHome).
    virtual void post_to(std::size_t home, std::function<void()> fn) {
        (void)home;
        post(std::move(fn));
    }

    // co_await rt.blocking([&]{ ... }): runs the callable on the blocking pool
    // and resumes the caller on an I/O thread with its result (or exception),
    // the one it left when it was on one.
    // g++ 12 destroys a lambda that owns captures twice when it is a
    // temporary inside the co_await expression: name such a lambda first,
    //   auto job = [s = std::move(s)] { ... }; co_await rt.blocking(std::move(job));
    // Lambdas capturing only by reference are safe inline.
    template <class F>
    auto blocking(F fn);

    // co_await rt.sleep(d): resumes on an I/O thread after d.
    auto sleep(Clock::duration d);

private:
    // Starts a task on an I/O thread; it owns itself, charged to `owner`,
    // which the task keeps. The primitive under DetachedWork, the one start
    // of work that nobody awaits, which states its owner and its bound and
    // says what the task throws.
    friend class DetachedWork;
    void spawn(Task<void> task, OwnerKey owner);

    std::shared_ptr<DetachedWork> detached_;
};

namespace detail {

template <class F>
class BlockingAwaiter {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, char, R>;

public:
    BlockingAwaiter(Runtime& rt, F fn) : rt_(rt), fn_(std::move(fn)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        rt_.post_blocking([this, h, home = rt_.home()] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn_();
                    value_.emplace();
                } else {
                    value_.emplace(fn_());
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            rt_.post_to(home, [h] { h.resume(); });
        });
    }
    R await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    Runtime& rt_;
    F fn_;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

class SleepAwaiter {
public:
    SleepAwaiter(Runtime& rt, Runtime::Clock::duration d) : rt_(rt), d_(d) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        rt_.post_after(d_, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    Runtime& rt_;
    Runtime::Clock::duration d_;
};

}  // namespace detail

template <class F>
auto Runtime::blocking(F fn) {
    return detail::BlockingAwaiter<F>(*this, std::move(fn));
}

inline auto Runtime::sleep(Clock::duration d) { return detail::SleepAwaiter(*this, d); }

inline void Runtime::spawn(Task<void> task, OwnerKey owner) {
    task.set_owner(std::move(owner));
    // The frame is shared so the posted lambda stays copyable, and freed with
    // the lambda when a runtime that stops never runs it.
    auto held = std::make_shared<Task<void>>(std::move(task));
    post([held] { start_detached(std::move(*held), [](std::exception_ptr) {}); });
}

}  // namespace pagelark
