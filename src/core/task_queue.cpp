#include "core/task_queue.hpp"

#include <utility>

namespace pagelark {

bool TaskQueue::submit(Job job) {
    {
        std::lock_guard lock(mu_);
        if (running_ >= max_running_) {
            if (queue_.size() >= max_waiting_) return false;
            queue_.push_back(std::move(job));
            return true;
        }
        ++running_;
    }
    rt_.spawn(run(this, std::move(job)));
    return true;
}

std::size_t TaskQueue::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t TaskQueue::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

Task<void> TaskQueue::run(TaskQueue* self, Job job) {
    try {
        co_await job();
    } catch (...) {
    }
    self->finished();
}

void TaskQueue::finished() {
    Job next;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
            --running_;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    // The slot passes to the next job.
    rt_.spawn(run(this, std::move(next)));
}

}  // namespace pagelark
