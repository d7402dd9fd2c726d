#pragma once
// Background jobs with a bound: at most `running` at once, at most
// `waiting` queued behind them; a job offered to a full queue is dropped.
// Each job starts through the one start of work nobody awaits
// (core/detached_work.hpp) with the starter its caller hands in, so it is
// charged to that caller's owner, and what it throws is said there.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/detached_work.hpp"
#include "core/task.hpp"

namespace pagelark {

class TaskQueue {
public:
    using Job = std::function<Task<void>()>;

    TaskQueue(std::size_t max_running, std::size_t max_waiting)
        : max_running_(max_running), max_waiting_(max_waiting) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // The bound a queue's starter states: `co_await work.starter(TaskQueue::bound())`.
    static OwnBound bound() { return OwnBound{"the queue's: its running and waiting counts"}; }

    // False when the job was dropped (the queue is full, or its start was
    // refused).
    bool submit(DetachedWork::Starter start, Job job);

    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Queued {
        DetachedWork::Starter start;
        Job job;
    };
    static Task<void> run(TaskQueue* self, Job job);
    void finished();

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    mutable std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<Queued> queue_;
};

}  // namespace pagelark
