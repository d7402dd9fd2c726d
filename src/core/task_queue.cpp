#include "core/task_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.hpp"

namespace pagelark {

namespace {
constexpr auto kDropLineEvery = std::chrono::minutes(1);
}  // namespace

// The last free slot is for an owner that runs none (where there are three
// or more): one owner's hanging jobs never keep another's from starting.
bool TaskQueue::may_start(const Line& line) const {
    if (running_ >= max_running_) return false;
    return line.running == 0 || max_running_ < 3 || running_ + 1 < max_running_;
}

// A full queue gives up the newest job of the owner with most queued; false
// when that is `owner` itself (its job is the one dropped).
bool TaskQueue::make_room(const OwnerKey& owner) {
    auto most = lines_.end();
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (most == lines_.end() || it->second.jobs.size() > most->second.jobs.size()) most = it;
    const auto own = lines_.find(owner);
    const std::size_t own_queued = own == lines_.end() ? 0 : own->second.jobs.size();
    if (most == lines_.end() || most->second.jobs.size() <= own_queued + 1) return false;
    most->second.jobs.pop_back();
    --waiting_;
    if (most->second.jobs.empty()) {
        std::erase(turns_, most->first);
        forget_if_idle(most);
    }
    return true;
}

void TaskQueue::forget_if_idle(std::map<OwnerKey, Line>::iterator it) {
    if (it->second.jobs.empty() && it->second.running == 0) lines_.erase(it);
}

void TaskQueue::note_drop() {
    ++dropped_;
    ++dropped_unsaid_;
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - said_at_ < kDropLineEvery) return;
    log::get("pagelark_backend::tasks")
        .warn("{}: jobs dropped at a full queue since the last such line: {} ({} running, {} waiting, {} dropped in all)",
              what_, dropped_unsaid_, running_, waiting_, dropped_);
    dropped_unsaid_ = 0;
    said_ = true;
    said_at_ = now;
}

bool TaskQueue::submit(DetachedWork::Starter start, Job job) {
    const OwnerKey owner = start.owner();
    {
        std::lock_guard lock(mu_);
        auto& line = lines_[owner];
        if (!line.jobs.empty() || !may_start(line)) {
            if (waiting_ >= max_waiting_) {
                const bool made = make_room(owner);
                note_drop();
                if (!made) {
                    forget_if_idle(lines_.find(owner));
                    return false;
                }
            }
            auto& mine = lines_[owner];
            if (mine.jobs.empty()) turns_.push_back(owner);
            mine.jobs.push_back(Queued{std::move(start), std::move(job)});
            ++waiting_;
            return true;
        }
        ++running_;
        ++line.running;
    }
    if (start(run(this, owner, std::move(job)))) return true;
    finished(owner);
    return false;
}

std::size_t TaskQueue::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t TaskQueue::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

std::uint64_t TaskQueue::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

// The slot is freed however the job ends; what it throws goes on to the
// one start, which says it.
Task<void> TaskQueue::run(TaskQueue* self, OwnerKey owner, Job job) {
    struct Slot {
        TaskQueue* self;
        OwnerKey owner;
        ~Slot() { self->finished(owner); }
    } slot{self, std::move(owner)};
    co_await job();
}

void TaskQueue::finished(const OwnerKey& owner) {
    {
        std::lock_guard lock(mu_);
        --running_;
        if (auto it = lines_.find(owner); it != lines_.end()) {
            --it->second.running;
            forget_if_idle(it);
        }
    }
    // A freed slot goes to the first owner in turn that may start, which
    // goes to the back of the turns.
    for (;;) {
        std::optional<Queued> next;
        OwnerKey whose;
        {
            std::lock_guard lock(mu_);
            for (auto t = turns_.begin(); t != turns_.end(); ++t) {
                auto& line = lines_.at(*t);
                if (!may_start(line)) continue;
                whose = *t;
                next.emplace(std::move(line.jobs.front()));
                line.jobs.pop_front();
                --waiting_;
                ++running_;
                ++line.running;
                turns_.erase(t);
                if (!line.jobs.empty()) turns_.push_back(whose);
                break;
            }
            if (!next) return;
        }
        // Started as its own caller's.
        if (next->start(run(this, whose, std::move(next->job)))) continue;
        std::lock_guard lock(mu_);
        --running_;
        if (auto it = lines_.find(whose); it != lines_.end()) {
            --it->second.running;
            forget_if_idle(it);
        }
    }
}

}  // namespace pagelark
