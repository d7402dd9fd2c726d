#pragma once
// Background jobs with a bound: at most `running` at once, at most
// `waiting` queued behind them, shared by their owners (the owner each
// job's starter names). Who runs next is the fair queue's
// (core/fair_share.hpp), one unit a running job: the waiting owner that runs
// fewest goes first, an owner's own jobs in the order it gave them, and one
// owner runs all slots but one (at three slots or more), so jobs that hang
// (a page that never answers) hold back their owner's others, not another
// owner's. A job offered to a full queue drops
// the newest queued job of the owner with the most queued (that one itself
// when it is that owner's); drops are counted and said in a line at most
// once a minute. Each job starts through the one start of work nobody
// awaits (core/detached_work.hpp) with the starter its caller hands in, so
// it is charged to that caller's owner (and waits its turn there), and what
// it throws is said there.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/detached_work.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark {

class TaskQueue {
public:
    using Job = std::function<Task<void>()>;

    // `what`: the jobs' name in the drop line ("note covers").
    TaskQueue(Runtime& rt, std::size_t max_running, std::size_t max_waiting, std::string what = "background jobs");
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // The bound a queue's starter states: `co_await work.starter(TaskQueue::bound())`.
    static OwnBound bound() { return OwnBound{"the queue's: its running and waiting counts"}; }

    // False when the job was dropped (the queue is full of this owner's
    // jobs, or its start was refused).
    bool submit(DetachedWork::Starter start, Job job);

    std::size_t running() const;
    std::size_t waiting() const;
    // Jobs dropped at a full queue in all.
    std::uint64_t dropped() const;

    // Shared with the jobs that run or wait, which may outlive the queue.
    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace pagelark
