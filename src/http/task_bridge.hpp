#pragma once
// Private to the HTTP layer: awaiting a pagelark::Task from an Asio coroutine.
// The task starts at once on the calling thread; when it finishes elsewhere,
// the awaiting coroutine is resumed on its own executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark::http::bridge {

namespace asio = boost::asio;

template <class T>
asio::awaitable<T> await_task(Task<T> task) {
    using Stored = std::conditional_t<std::is_void_v<T>, char, T>;
    struct State {
        enum : int { Running, Waiting, Done };
        std::atomic<int> phase{Running};
        std::exception_ptr error;
        std::optional<Stored> value;
        std::function<void()> resume;  // set only when the task did not finish at once
        asio::any_io_executor executor;
    } st;
    st.executor = co_await asio::this_coro::executor;

    auto finish = [&st] {
        if (st.phase.exchange(State::Done) == State::Waiting) {
            // Take it out first: resuming the waiter ends `st`.
            auto resume = std::move(st.resume);
            resume();
        }
    };
    if constexpr (std::is_void_v<T>) {
        start_detached(std::move(task), [&st, finish](std::exception_ptr e) {
            st.error = e;
            st.value.emplace();
            finish();
        });
    } else {
        start_detached(std::move(task), [&st, finish](std::exception_ptr e, std::optional<T> v) {
            st.error = e;
            if (v) st.value.emplace(std::move(*v));
            finish();
        });
    }
    if (st.phase.load() != State::Done) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&st](auto handler) {
                // Asio 1.81's any_completion_handler recurses in its allocator,
                // so the handler is kept behind a shared_ptr instead.
                using H = decltype(handler);
                auto held = std::make_shared<H>(std::move(handler));
                st.resume = [held, ex = st.executor] { asio::post(ex, std::move(*held)); };
                if (st.phase.exchange(State::Waiting) == State::Done) {
                    auto resume = std::move(st.resume);
                    resume();
                }
            },
            asio::use_awaitable);
    }
    if (st.error) std::rethrow_exception(st.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*st.value);
}

// The same for a task started on behalf of a request after its handler
// (the answer's stream, a WebSocket's session): its work is charged to the
// request's owner, which the task keeps.
template <class T>
asio::awaitable<T> await_task(Task<T> task, OwnerKey owner) {
    task.set_owner(std::move(owner));
    co_return co_await await_task(std::move(task));
}

template <class F>
Task<std::invoke_result_t<F&>> blocking_task(Runtime& rt, F fn) {
    co_return co_await rt.blocking(std::move(fn));
}

template <class R>
asio::awaitable<R> run_on_blocking_pool(Runtime& rt, std::function<R()> fn) {
    co_return co_await await_task(blocking_task(rt, std::move(fn)));
}

// Runs fn on the runtime's blocking pool and resumes on the caller's executor.
// The frames hold it type-erased: a frame holding a caller's lambda is warned
// of (-Wsubobject-linkage) where the connection's files compile as one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(Runtime& rt, F fn) {
    using R = std::invoke_result_t<F&>;
    return run_on_blocking_pool<R>(rt, std::function<R()>(std::move(fn)));
}

}  // namespace pagelark::http::bridge
