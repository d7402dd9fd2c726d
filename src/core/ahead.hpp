#pragma once
// Ahead<T>: a task started at once and awaited later.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/event.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark {

// A task started at once and awaited later, so that the caller works while
// it runs (a statement on the pool's threads). Awaited once; the caller
// resumes on the I/O thread it waited on. Its work is charged to `owner`
// (the caller's: `co_await current_owner_key()`), which it keeps, since it
// may end after the caller has let it go.
template <class T>
class Ahead {
public:
    Ahead(Runtime& rt, Task<T> task, OwnerKey owner) : rt_(rt), state_(std::make_shared<State>()) {
        task.set_owner(std::move(owner));
        start_detached(std::move(task), [s = state_](std::exception_ptr e, std::optional<T> v) {
            // Written before the event is set, read after it: the event's
            // lock orders them.
            s->error = e;
            s->value = std::move(v);
            s->done.set();
        });
    }

    // co_await ahead: the task's value, or its exception.
    Task<T> operator co_await() {
        auto s = state_;
        co_await s->done.wait(rt_);
        if (s->error) std::rethrow_exception(s->error);
        co_return std::move(*s->value);
    }

private:
    struct State {
        Event done;
        std::optional<T> value;
        std::exception_ptr error;
    };
    Runtime& rt_;
    std::shared_ptr<State> state_;
};

}  // namespace pagelark
