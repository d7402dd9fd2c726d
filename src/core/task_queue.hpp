#pragma once
// Background jobs with a bound: at most `running` at once, at most
// `waiting` queued behind them; a job offered to a full queue is dropped.
// Jobs start on the runtime's I/O threads, detached; their exceptions are
// swallowed (background work reports its own failures).
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark {

class TaskQueue {
public:
    using Job = std::function<Task<void>()>;

    TaskQueue(Runtime& rt, std::size_t max_running, std::size_t max_waiting)
        : rt_(rt), max_running_(max_running), max_waiting_(max_waiting) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // False when the job was dropped.
    bool submit(Job job);

    std::size_t running() const;
    std::size_t waiting() const;

private:
    static Task<void> run(TaskQueue* self, Job job);
    void finished();

    Runtime& rt_;
    const std::size_t max_running_;
    const std::size_t max_waiting_;
    mutable std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<Job> queue_;
};

}  // namespace pagelark
