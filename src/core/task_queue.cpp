#include "core/task_queue.hpp"

#include <optional>
#include <utility>

namespace pagelark {

bool TaskQueue::submit(DetachedWork::Starter start, Job job) {
    {
        std::lock_guard lock(mu_);
        if (running_ >= max_running_) {
            if (queue_.size() >= max_waiting_) return false;
            queue_.push_back(Queued{std::move(start), std::move(job)});
            return true;
        }
        ++running_;
    }
    if (start(run(this, std::move(job)))) return true;
    finished();
    return false;
}

std::size_t TaskQueue::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t TaskQueue::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

// The slot is freed however the job ends; what it throws goes on to the
// one start, which says it.
Task<void> TaskQueue::run(TaskQueue* self, Job job) {
    struct Slot {
        TaskQueue* self;
        ~Slot() { self->finished(); }
    } slot{self};
    co_await job();
}

void TaskQueue::finished() {
    for (;;) {
        std::optional<Queued> next;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) {
                --running_;
                return;
            }
            next.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        // The slot passes to the next job, started as its own caller's.
        if (next->start(run(this, std::move(next->job)))) return;
    }
}

}  // namespace pagelark
