#pragma once
// The threads that run the blocking MySQL client calls. They are the
// database's own, sized to the pool, so a slow or hung database holds only
// them and never the runtime's pool that bcrypt and file work share; and no
// connection of the pool ever waits for a thread.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace pagelark::db {

class BlockingExecutor {
public:
    // Threads start as work arrives, up to max_threads, and then stay.
    explicit BlockingExecutor(unsigned max_threads);
    // Lets queued jobs finish; joins the threads unless called on one of them.
    ~BlockingExecutor();
    BlockingExecutor(const BlockingExecutor&) = delete;
    BlockingExecutor& operator=(const BlockingExecutor&) = delete;

    void post(std::function<void()> job);
    unsigned threads() const;

    // co_await exec.run(rt, fn): runs fn on these threads and resumes the
    // caller on an I/O thread of rt with its result (or exception). The same
    // g++ 12 rule as Runtime::blocking holds: name owning lambdas first.
    template <class F>
    auto run(Runtime& rt, F fn);

private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {

template <class F>
class ExecutorAwaiter {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, char, R>;

public:
    ExecutorAwaiter(BlockingExecutor& exec, Runtime& rt, F fn) : exec_(exec), rt_(rt), fn_(std::move(fn)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        exec_.post([this, h] {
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
            rt_.post([h] { h.resume(); });
        });
    }
    R await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    BlockingExecutor& exec_;
    Runtime& rt_;
    F fn_;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

}  // namespace detail

template <class F>
auto BlockingExecutor::run(Runtime& rt, F fn) {
    return detail::ExecutorAwaiter<F>(*this, rt, std::move(fn));
}

}  // namespace pagelark::db
