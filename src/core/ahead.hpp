#pragma once
// Ahead<T>: a task started at once and awaited later.
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/task.hpp"

namespace pagelark {

// A task started at once and awaited later, so that the caller works while
// it runs (a statement on the pool's threads). Awaited once.
template <class T>
class Ahead {
public:
    explicit Ahead(Task<T> task) : state_(std::make_shared<State>()) {
        start_detached(std::move(task), [s = state_](std::exception_ptr e, std::optional<T> v) {
            std::coroutine_handle<> waiter;
            {
                std::lock_guard lock(s->m);
                s->error = e;
                s->value = std::move(v);
                s->done = true;
                waiter = std::exchange(s->waiter, {});
            }
            if (waiter) waiter.resume();
        });
    }

    bool await_ready() const {
        std::lock_guard lock(state_->m);
        return state_->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(state_->m);
        if (state_->done) return false;
        state_->waiter = h;
        return true;
    }
    T await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        return std::move(*state_->value);
    }

private:
    struct State {
        std::mutex m;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_;
};

}  // namespace pagelark
