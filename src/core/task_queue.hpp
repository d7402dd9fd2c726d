#pragma once
// Background jobs with a bound: at most `running` at once, at most
// `waiting` queued behind them, shared by their owners (the owner each
// job's starter names). The owners with jobs queued take turns, one job
// each in turn, an owner's own jobs in the order it gave them; an owner
// that runs some leaves the last free slot to one that runs none (at three
// slots or more), so jobs
// that hang (a page that never answers) hold back their owner's others, not
// another owner's. A job offered to a full queue drops the newest queued
// job of the owner with the most queued (that one itself when it is that
// owner's); drops are counted and said in a line at most once a minute.
// Each job starts through the one start of work nobody awaits
// (core/detached_work.hpp) with the starter its caller hands in, so it is
// charged to that caller's owner, and what it throws is said there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/detached_work.hpp"
#include "core/task.hpp"

namespace pagelark {

class TaskQueue {
public:
    using Job = std::function<Task<void>()>;

    // `what`: the jobs' name in the drop line ("note covers").
    TaskQueue(std::size_t max_running, std::size_t max_waiting, std::string what = "background jobs")
        : max_running_(max_running), max_waiting_(max_waiting), what_(std::move(what)) {}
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

private:
    struct Queued {
        DetachedWork::Starter start;
        Job job;
    };
    // An owner's jobs that wait, and how many of its run.
    struct Line {
        std::deque<Queued> jobs;
        std::size_t running = 0;
    };
    static Task<void> run(TaskQueue* self, OwnerKey owner, Job job);
    void finished(const OwnerKey& owner);
    // Under mu_.
    bool may_start(const Line& line) const;
    bool make_room(const OwnerKey& owner);
    void forget_if_idle(std::map<OwnerKey, Line>::iterator it);
    void note_drop();

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    const std::string what_;
    mutable std::mutex mu_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    std::map<OwnerKey, Line> lines_;  // owners that run or wait
    std::deque<OwnerKey> turns_;      // owners with jobs queued, in turn
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_unsaid_ = 0;
    std::chrono::steady_clock::time_point said_at_{};
    bool said_ = false;
};

}  // namespace pagelark
