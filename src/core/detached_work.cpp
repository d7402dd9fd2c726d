#include "core/detached_work.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/log_throttle.hpp"

namespace pagelark {

struct DetachedWork::Shared {
    Shared(std::size_t t, std::size_t p) : total(t), per_owner(p) {}
    const std::size_t total;
    const std::size_t per_owner;
    mutable std::mutex mu;
    // Only owners with a task running: at most `total` entries.
    std::map<OwnerKey, std::size_t> running;
    std::size_t all = 0;
    std::uint64_t dropped = 0;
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
};

DetachedWork::DetachedWork(Runtime& rt, std::size_t total, std::size_t per_owner)
    : rt_(rt), sh_(std::make_shared<Shared>(total, per_owner)) {}

DetachedWork::~DetachedWork() = default;

bool DetachedWork::start(std::string_view what, OwnerKey owner, Task<void> task) {
    if (!sh_->take(owner)) {
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(sh_->mu);
            dropped = ++sh_->dropped;
        }
        if (const std::uint64_t lines = sh_->lines.admit(std::string(what))) {
            log::get("pagelark_backend::detached_work")
                .warn("dropped {} {} since the last such line: work nobody awaits is bounded to {} running, {} "
                      "per owner ({} dropped since the start)",
                      lines, what, sh_->total, sh_->per_owner, dropped);
        }
        return false;
    }
    OwnerKey kept = owner;
    rt_.spawn(run_counted(sh_, std::move(kept), std::move(task)), std::move(owner));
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

// Runs the work and gives its place back however it ends; what the work
// throws is its own to report.
Task<void> DetachedWork::run_counted(std::shared_ptr<Shared> sh, OwnerKey owner, Task<void> work) {
    struct Place {
        DetachedWork::Shared& sh;
        const OwnerKey& owner;
        ~Place() { sh.give_back(owner); }
    } place{*sh, owner};
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

}  // namespace pagelark
