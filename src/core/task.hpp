#pragma once
// A small lazy coroutine task. Routers and services use it instead of
// asio::awaitable so that they do not pull Asio into every translation unit.
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/work_owner.hpp"

namespace pagelark {

template <class T = void>
class Task;

namespace detail {

// Who resumes the awaiting coroutine: the awaiter starts the task itself and
// the end of the task and the awaiter's return each flip `handed`; the second
// to get there goes on with the caller. A task that ends without suspending
// thus returns to its caller through the awaiter, not through a resumption
// nested on the stack (which builds up when the compiler does not turn the
// hand-back into a tail call, as g++ does not under the sanitizers).
struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto& p = h.promise();
        if (!p.continuation) return std::noop_coroutine();
        // The caller's await_suspend has not returned yet: it resumes the caller.
        if (!p.handed.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
        return p.continuation;
    }
    void await_resume() noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::atomic<bool> handed{false};
    std::exception_ptr error;
    // What the task runs inside of (Task::set_scope); none for a task
    // started detached or from outside a task.
    const void* scope = nullptr;
    // Whose share the task's work is charged to (Task::set_owner), taken
    // the same way; none: the server's own work.
    const WorkOwner* owner = nullptr;
    // The owner a task started detached holds itself: the request that
    // started it may be over before it ends.
    std::shared_ptr<const HeldOwner> held_owner;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Fire-and-forget frame: starts eagerly and frees itself at the end.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(h_); }

    // Names what the task, and every task it awaits in turn, runs inside of
    // (a write of notes' body, services/notes/note_stamp.cpp); a task
    // awaited from another takes that one's scope unless given its own.
    // `co_await current_scope()` reads it.
    void set_scope(const void* scope) noexcept {
        if (h_) h_.promise().scope = scope;
    }

    // Names whose share the task's work, and every task it awaits in turn,
    // is charged to (core/work_owner.hpp), which outlives it; a task awaited
    // from another takes that one's owner unless given its own.
    // `co_await current_owner()` reads it.
    void set_owner(const WorkOwner* owner) noexcept {
        if (h_) h_.promise().owner = owner;
    }
    // The same for a task that may outlive whoever started it (spawned,
    // read ahead, a stream's next part): it keeps the owner itself.
    void set_owner(OwnerKey owner) {
        if (!h_) return;
        auto& p = h_.promise();
        p.held_owner = std::make_shared<const HeldOwner>(std::move(owner));
        p.owner = p.held_owner.get();
    }

    bool await_ready() const noexcept { return !h_ || h_.done(); }
    // Runs the task until it ends or first suspends. False (the caller goes
    // on at once) when it ended here, or when it ended on another thread
    // before this returned; true leaves the resumption to its end.
    template <class CallerPromise>
    bool await_suspend(std::coroutine_handle<CallerPromise> caller) noexcept {
        auto& p = h_.promise();
        if constexpr (std::is_base_of_v<detail::PromiseBase, CallerPromise>) {
            if (!p.scope) p.scope = caller.promise().scope;
            if (!p.owner) p.owner = caller.promise().owner;
        }
        p.continuation = caller;
        h_.resume();
        // Once this returns true the task may end and the caller be resumed,
        // and this awaiter freed, on another thread: nothing may follow it.
        return !p.handed.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() { return h_.promise().take(); }

private:
    Handle h_;
};

namespace detail {
template <class T>
inline Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
}  // namespace detail

// `co_await current_scope()`: the scope of the task that awaits it (none
// outside a task's scope), without suspending.
struct current_scope {
    const void* scope = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> caller) noexcept {
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) scope = caller.promise().scope;
        return false;
    }
    const void* await_resume() const noexcept { return scope; }
};

// `co_await current_owner()`: the owner of the task that awaits it (none
// for the server's own work), without suspending.
struct current_owner {
    const WorkOwner* owner = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> caller) noexcept {
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) owner = caller.promise().owner;
        return false;
    }
    const WorkOwner* await_resume() const noexcept { return owner; }
};

// `co_await current_owner_key()`: the key of that owner, read now (the
// server's for its own work), to hand to work started detached.
struct current_owner_key {
    OwnerKey key;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> caller) {
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
            if (const WorkOwner* owner = caller.promise().owner) key = owner->owner_key();
        }
        return false;
    }
    OwnerKey await_resume() { return std::move(key); }
};

// Starts `task` on the calling thread and calls `done` when it finishes:
// done(std::exception_ptr) for Task<void>, done(std::exception_ptr, std::optional<T>) otherwise.
template <class T, class F>
detail::Detached start_detached(Task<T> task, F done) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done(error);
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done(error, std::move(value));
    }
}

// Blocks the calling thread until `task` finishes. For tests and start-up code
// that is not on a runtime thread; never call it from a runtime thread.
template <class T>
T sync_wait(Task<T> task) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::exception_ptr error;
    [[maybe_unused]] std::optional<std::conditional_t<std::is_void_v<T>, char, T>> result;
    if constexpr (std::is_void_v<T>) {
        start_detached(std::move(task), [&](std::exception_ptr e) {
            std::lock_guard lock(m);
            error = e;
            finished = true;
            cv.notify_one();
        });
    } else {
        start_detached(std::move(task), [&](std::exception_ptr e, std::optional<T> v) {
            std::lock_guard lock(m);
            error = e;
            if (v) result.emplace(std::move(*v));
            finished = true;
            cv.notify_one();
        });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return finished; });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace pagelark
