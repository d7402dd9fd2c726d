/*
 * Runs passes in at most one detached job per writer. Waking sets a flag under the lock and starts
 * the job; the job repeats passes, pausing after failures, and clears the flag once nothing waits.
 */
#include "core/coalescing_writer.hpp"

#include <algorithm>

#include "core/detached_work.hpp"
#include "core/runtime.hpp"

namespace pagelark {

struct WriterTurn::Shared {
    Shared(Runtime& r, const ServerJobKey& jobs, WorkName name, Pass p, Waits w)
        : rt(r), job(jobs.job(name)), pass(std::move(p)), waits(std::move(w)) {}

    // False when work came during the pass: the job goes on.
    bool end_run() {
        std::lock_guard lock(m);
        // Shares the lock with wake's check of running: work added before a wake that found the
        // job running is seen here, not left without a job.
        if (waits()) return false;
        running = false;
        return true;
    }

    Runtime& rt;
    const ServerJob job;
    const Pass pass;
    const Waits waits;
    mutable std::mutex m;
    bool running = false;
};

WriterTurn::WriterTurn(Runtime& rt, const ServerJobKey& jobs, WorkName job, Pass pass, Waits waits)
    : sh_(std::make_shared<Shared>(rt, jobs, job, std::move(pass), std::move(waits))) {}

WriterTurn::~WriterTurn() = default;

void WriterTurn::wake() {
    {
        std::lock_guard lock(sh_->m);
        if (sh_->running) return;
        sh_->running = true;
    }
    sh_->rt.detached_work().start(sh_->job, OwnBound{"one at a time: WriterTurn::wake"}, run(sh_));
}

bool WriterTurn::settled() const {
    std::lock_guard lock(sh_->m);
    return !sh_->running;
}

Task<void> WriterTurn::run(std::shared_ptr<Shared> sh) {
    auto pause = kFirstPause;
    for (;;) {
        if (co_await sh->pass(pause)) {
            if (sh->end_run()) co_return;
            pause = kFirstPause;
            continue;
        }
        co_await sh->rt.sleep(pause);
        // After failures in a row the pauses run 200, 400, 800 and so on to 25600 ms, then stay at
        // 30000.
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
}

}  // namespace pagelark
