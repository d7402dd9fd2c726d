#include "core/detached_work.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/log_throttle.hpp"

namespace pagelark {

Runtime::Runtime() : detached_(std::make_shared<DetachedWork>(*this)) {}

struct DetachedWork::Shared {
    Shared(std::size_t t, std::size_t p) : total(t), per_owner(p) {}
    const std::size_t total;
    const std::size_t per_owner;
    mutable std::mutex mu;
    // Only owners with a task running: at most `total` entries.
    std::map<OwnerKey, std::size_t> running;
    std::size_t all = 0;
    std::uint64_t dropped = 0;
    // Server jobs running, by name: the few the code names.
    std::map<std::string, std::size_t, std::less<>> jobs;
    LogThrottle lines{std::chrono::minutes(1)};

    bool take(const OwnerKey& owner) {
        std::lock_guard lock(mu);
        if (all >= total) return false;
        auto [it, fresh] = running.try_emplace(owner, 0);
        if (it->second >= per_owner) return false;
        ++it->second;
        ++all;
        return true;
    }
    void give_back(const OwnerKey& owner) noexcept {
        std::lock_guard lock(mu);
        auto it = running.find(owner);
        if (it != running.end() && --it->second == 0) running.erase(it);
        --all;
    }
    void job_begins(std::string_view job) {
        std::lock_guard lock(mu);
        ++jobs.try_emplace(std::string(job), 0).first->second;
    }
    void job_ends(std::string_view job) noexcept {
        std::lock_guard lock(mu);
        auto it = jobs.find(job);
        if (it != jobs.end() && --it->second == 0) jobs.erase(it);
    }
};

DetachedWork::DetachedWork(Runtime& rt, std::size_t total, std::size_t per_owner)
    : rt_(rt), sh_(std::make_shared<Shared>(total, per_owner)) {}

DetachedWork::~DetachedWork() = default;

bool DetachedWork::start_as(const DetachedBound& bound, OwnerKey owner, std::string_view job, Task<void> task) {
    const auto* shared = std::get_if<SharedBound>(&bound);
    if (shared && !sh_->take(owner)) {
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(sh_->mu);
            dropped = ++sh_->dropped;
        }
        if (const std::uint64_t lines = sh_->lines.admit(std::string(shared->what))) {
            log::get("pagelark_backend::detached_work")
                .warn("dropped {} {} since the last such line: work nobody awaits is bounded to {} running, {} "
                      "per owner ({} dropped since the start)",
                      lines, shared->what, sh_->total, sh_->per_owner, dropped);
        }
        return false;
    }
    if (!job.empty()) sh_->job_begins(job);
    OwnerKey kept = owner;
    rt_.spawn(run_counted(sh_, std::move(kept), shared != nullptr, job, std::move(task)), std::move(owner));
    return true;
}

std::size_t DetachedWork::running() const {
    std::lock_guard lock(sh_->mu);
    return sh_->all;
}

std::size_t DetachedWork::running(const OwnerKey& owner) const {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->running.find(owner);
    return it == sh_->running.end() ? 0 : it->second;
}

std::uint64_t DetachedWork::dropped() const {
    std::lock_guard lock(sh_->mu);
    return sh_->dropped;
}

std::size_t DetachedWork::running(ServerJob job) const {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->jobs.find(job.name);
    return it == sh_->jobs.end() ? 0 : it->second;
}

// Runs the work and gives its place back however it ends; what the work
// throws is its own to report. `job` is a literal: it outlives the task.
Task<void> DetachedWork::run_counted(std::shared_ptr<Shared> sh, OwnerKey owner, bool shared, std::string_view job,
                                     Task<void> work) {
    struct Place {
        DetachedWork::Shared& sh;
        const OwnerKey& owner;
        bool shared;
        std::string_view job;
        ~Place() {
            if (shared) sh.give_back(owner);
            if (!job.empty()) sh.job_ends(job);
        }
    } place{*sh, owner, shared, job};
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

}  // namespace pagelark
