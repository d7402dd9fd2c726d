#include "db/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pagelark::db {

struct BlockingExecutor::State {
    const unsigned max_threads;
    const std::chrono::milliseconds idle_limit;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    unsigned idle = 0;
    bool stopping = false;

    State(unsigned max, std::chrono::milliseconds idle_for)
        : max_threads(max == 0 ? 1 : max), idle_limit(std::max(idle_for, std::chrono::milliseconds(1))) {}

    void work() {
        std::unique_lock lock(mu);
        for (;;) {
            ++idle;
            const bool woken = cv.wait_for(lock, idle_limit, [&] { return stopping || !jobs.empty(); });
            --idle;
            if (!woken) {
                // Idle past the limit: this thread ends, unless the executor
                // is being destroyed (which joins it).
                const auto self = std::find_if(threads.begin(), threads.end(),
                                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
                if (self == threads.end()) continue;
                self->detach();
                threads.erase(self);
                return;
            }
            if (jobs.empty()) return;  // stopping, and nothing left
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // drop the captures outside the lock
            lock.lock();
        }
    }
};

BlockingExecutor::BlockingExecutor(unsigned max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(max_threads, idle)) {}

BlockingExecutor::~BlockingExecutor() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        threads.swap(state_->threads);
    }
    state_->cv.notify_all();
    for (auto& t : threads) {
        // The last owner may drop the executor from one of its own jobs.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void BlockingExecutor::post(std::function<void()> job) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        s.jobs.push_back(std::move(job));
        // Every queued job beyond the idle threads gets a thread of its own
        // while the cap allows; each job holds a connection, so the cap (the
        // pool size) is never the bottleneck.
        if (s.jobs.size() > s.idle && s.threads.size() < s.max_threads && !s.stopping) {
            // The thread keeps the state alive in case it outlives the executor (detached above).
            s.threads.emplace_back([keep = state_] { keep->work(); });
        }
    }
    s.cv.notify_one();
}

unsigned BlockingExecutor::threads() const {
    std::lock_guard lock(state_->mu);
    return static_cast<unsigned>(state_->threads.size());
}

}  // namespace pagelark::db
