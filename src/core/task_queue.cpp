#include "core/task_queue.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/event.hpp"
#include "core/fair_share.hpp"
#include "core/log.hpp"

namespace pagelark {

namespace {
constexpr auto kDropLineEvery = std::chrono::minutes(1);
// A queued job waits for its turn or its drop: the queue's count bounds the
// wait, not a time.
constexpr Runtime::Clock::duration kNoTimeBound = std::chrono::hours(24 * 365);
}  // namespace

struct TaskQueue::State {
    State(Runtime& r, std::size_t running, std::size_t waiting, std::string w)
        : rt(r),
          max_running(running),
          max_waiting(waiting),
          what(std::move(w)),
          turns(static_cast<std::int64_t>(running)),
          // With three slots or more one owner runs all but one, so its
          // hanging jobs never keep another's from starting.
          per_owner(static_cast<std::int64_t>(running >= 3 ? running - 1 : running)) {}

    // An owner's place in the turns, its queued jobs (newest last) and a
    // wait in the turns for each, by the event that drops it. A wait whose
    // turn comes runs the owner's oldest job, whichever wait came in first.
    struct Line {
        FairShare::Owner owner;
        std::deque<TaskQueue::Job> jobs;
        std::deque<std::shared_ptr<Event>> waits;
    };

    // All under mu; the fair queue's lock is taken inside it, never the
    // other way round (no lease is given back under mu).
    Line& line_of(const OwnerKey& o) {
        auto it = lines.find(o);
        if (it == lines.end())
            it = lines.emplace(o, Line{turns.add_owner(per_owner), {}, {}}).first;
        return it->second;
    }

    void forget_if_idle(const OwnerKey& o) {
        auto it = lines.find(o);
        if (it != lines.end() && it->second.jobs.empty() && turns.held(it->second.owner) == 0) lines.erase(it);
    }

    // A wait leaves with the owner's oldest job; none when it was dropped.
    std::optional<TaskQueue::Job> leave(const OwnerKey& o, const std::shared_ptr<Event>& drop) {
        auto it = lines.find(o);
        if (it == lines.end()) return std::nullopt;
        auto& line = it->second;
        auto at = std::find(line.waits.begin(), line.waits.end(), drop);
        if (at == line.waits.end()) return std::nullopt;
        line.waits.erase(at);
        std::optional<TaskQueue::Job> job(std::move(line.jobs.front()));
        line.jobs.pop_front();
        --waiting;
        return job;
    }

    // A full queue gives up the newest job of the owner with most queued;
    // false when that is `owner` itself (its job is the one dropped).
    bool make_room(const OwnerKey& owner) {
        auto most = lines.end();
        for (auto it = lines.begin(); it != lines.end(); ++it)
            if (most == lines.end() || it->second.jobs.size() > most->second.jobs.size()) most = it;
        const auto own = lines.find(owner);
        const std::size_t own_queued = own == lines.end() ? 0 : own->second.jobs.size();
        if (most == lines.end() || most->second.jobs.size() <= own_queued + 1) return false;
        most->second.jobs.pop_back();
        const auto drop = std::move(most->second.waits.back());
        most->second.waits.pop_back();
        --waiting;
        // That wait ends at once, and runs nothing.
        drop->set();
        forget_if_idle(most->first);
        return true;
    }

    void note_drop() {
        ++dropped;
        ++dropped_unsaid;
        const auto now = std::chrono::steady_clock::now();
        if (said && now - said_at < kDropLineEvery) return;
        log::get("pagelark_backend::tasks")
            .warn("{}: jobs dropped at a full queue since the last such line: {} ({} running, {} waiting, {} dropped "
                  "in all)",
                  what, dropped_unsaid, turns.in_use(), waiting, dropped);
        dropped_unsaid = 0;
        said = true;
        said_at = now;
    }

    Runtime& rt;
    const std::size_t max_running;
    const std::size_t max_waiting;
    const std::string what;
    FairShare turns;
    const std::int64_t per_owner;
    mutable std::mutex mu;
    std::map<OwnerKey, Line> lines;  // owners that run or wait
    std::size_t waiting = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_unsaid = 0;
    std::chrono::steady_clock::time_point said_at{};
    bool said = false;
};

namespace {

// The slot is freed however the job ends; what it throws goes on to the
// one start, which says it.
Task<void> run_job(std::shared_ptr<TaskQueue::State> s, OwnerKey owner, FairShareLease lease, TaskQueue::Job job) {
    struct Slot {
        TaskQueue::State& s;
        OwnerKey owner;
        FairShareLease lease;
        ~Slot() {
            lease.release();
            std::lock_guard lock(s.mu);
            s.forget_if_idle(owner);
        }
    } slot{*s, std::move(owner), std::move(lease)};
    co_await job();
}

// A queued job's wait: its owner's turn from the fair queue, unless the
// wait is dropped first.
Task<void> wait_then_run(std::shared_ptr<TaskQueue::State> s, OwnerKey owner, FairShare::Owner share,
                         std::shared_ptr<Event> drop) {
    FairShareLease lease = co_await s->turns.acquire_for(s->rt, share, kNoTimeBound, 1, drop.get());
    std::optional<TaskQueue::Job> job;
    {
        std::lock_guard lock(s->mu);
        job = s->leave(owner, drop);
    }
    if (!job || !lease) {
        lease.release();
        std::lock_guard lock(s->mu);
        s->forget_if_idle(owner);
        co_return;
    }
    co_await run_job(std::move(s), std::move(owner), std::move(lease), std::move(*job));
}

}  // namespace

TaskQueue::TaskQueue(Runtime& rt, std::size_t max_running, std::size_t max_waiting, std::string what)
    : s_(std::make_shared<State>(rt, max_running, max_waiting, std::move(what))) {}

bool TaskQueue::submit(DetachedWork::Starter start, Job job) {
    const OwnerKey owner = start.owner();
    FairShareLease lease;
    FairShare::Owner share;
    std::shared_ptr<Event> drop;
    {
        std::lock_guard lock(s_->mu);
        auto& line = s_->line_of(owner);
        share = line.owner;
        // Behind its own queued jobs, or its turn now.
        if (line.jobs.empty()) lease = std::move(s_->turns.try_acquire(line.owner).lease);
        if (!lease) {
            if (s_->waiting >= s_->max_waiting) {
                const bool made = s_->make_room(owner);
                s_->note_drop();
                if (!made) {
                    s_->forget_if_idle(owner);
                    return false;
                }
            }
            drop = std::make_shared<Event>();
            line.jobs.push_back(std::move(job));
            line.waits.push_back(drop);
            ++s_->waiting;
        }
    }
    // Started as its own caller's; a refused start gives its lease back with
    // its frame.
    if (lease ? start(run_job(s_, owner, std::move(lease), std::move(job)))
              : start(wait_then_run(s_, owner, std::move(share), drop)))
        return true;
    std::lock_guard lock(s_->mu);
    // A refused wait takes its own job with it, the owner's newest.
    if (drop) {
        if (auto oldest = s_->leave(owner, drop)) {
            auto& line = s_->lines.at(owner);
            line.jobs.push_front(std::move(*oldest));
            line.jobs.pop_back();
        }
    }
    s_->forget_if_idle(owner);
    return false;
}

std::size_t TaskQueue::running() const { return static_cast<std::size_t>(s_->turns.in_use()); }

std::size_t TaskQueue::waiting() const {
    std::lock_guard lock(s_->mu);
    return s_->waiting;
}

std::uint64_t TaskQueue::dropped() const {
    std::lock_guard lock(s_->mu);
    return s_->dropped;
}

}  // namespace pagelark
