#include "db/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pagelark::db {

struct BlockingExecutor::State {
    using Clock = std::chrono::steady_clock;

    // A thread's place while it has no work: it waits on its own condition
    // for a job handed to it. Shared, so that a post may signal it after the
    // lock, however soon the thread then runs on and ends.
    struct Idle {
        std::condition_variable cv;
        std::function<void()> job;
        bool handed = false;
        Clock::time_point since;
    };

    const unsigned max_threads;
    const std::chrono::milliseconds idle_limit;
    std::mutex mu;
    std::deque<std::function<void()>> jobs;  // those no idle thread was there for
    std::vector<std::thread> threads;
    // The one idle longest first. A job goes to the last come, so the threads
    // a steady load needs stay warm and the rest of a burst's run out their
    // time; only the first, whose time ends first, waits with a time-out:
    // the others' waits arm no timer.
    std::vector<std::shared_ptr<Idle>> idle;
    bool stopping = false;

    State(unsigned max, std::chrono::milliseconds idle_for)
        : max_threads(max == 0 ? 1 : max), idle_limit(std::max(idle_for, std::chrono::milliseconds(1))) {}

    void leave_idle(const std::shared_ptr<Idle>& me) {
        const bool first = !idle.empty() && idle.front() == me;
        std::erase(idle, me);
        // The next one idle longest takes over the timed wait.
        if (first && !idle.empty()) idle.front()->cv.notify_one();
    }

    // Under the lock: whether this thread, idle past its time, has ended
    // (unless the executor is being destroyed, which joins it).
    bool end_self(const std::shared_ptr<Idle>& me) {
        const auto self = std::find_if(threads.begin(), threads.end(),
                                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self == threads.end()) return false;
        leave_idle(me);
        self->detach();
        threads.erase(self);
        return true;
    }

    void work() {
        const auto me = std::make_shared<Idle>();
        std::unique_lock lock(mu);
        for (;;) {
            std::function<void()> job;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
            } else {
                if (stopping) return;
                me->handed = false;
                me->since = Clock::now();
                idle.push_back(me);
                while (!me->handed && !stopping) {
                    if (idle.front() != me) {
                        me->cv.wait(lock);
                    } else if (me->cv.wait_until(lock, me->since + idle_limit) == std::cv_status::timeout &&
                               !me->handed && !stopping && end_self(me)) {
                        return;
                    }
                }
                if (!me->handed) {
                    leave_idle(me);
                    continue;  // stopping: what is queued still runs
                }
                job = std::move(me->job);
            }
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
        for (auto& w : state_->idle) w->cv.notify_one();
    }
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
    std::unique_lock lock(s.mu);
    if (!s.idle.empty()) {
        auto w = std::move(s.idle.back());
        s.idle.pop_back();
        w->job = std::move(job);
        w->handed = true;
        lock.unlock();
        w->cv.notify_one();
        return;
    }
    s.jobs.push_back(std::move(job));
    // Every job no idle thread takes gets a thread of its own while the cap
    // allows; each job holds a connection, so the cap (the pool size) is
    // never the bottleneck.
    if (s.threads.size() < s.max_threads && !s.stopping) {
        // The thread keeps the state alive in case it outlives the executor (detached above).
        s.threads.emplace_back([keep = state_] { keep->work(); });
    }
}

unsigned BlockingExecutor::threads() const {
    std::lock_guard lock(state_->mu);
    return static_cast<unsigned>(state_->threads.size());
}

}  // namespace pagelark::db
