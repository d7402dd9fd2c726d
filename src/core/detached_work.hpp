#pragma once
// Work that nobody awaits: started at once and left to end on its own. This
// is the one way it starts outside the I/O layer, and each start says two
// things where it stands:
//
// - whose it is: the owner of the task that starts it, read inside the
//   start (`co_await work.start(...)`, `co_await work.starter(...)`), so a
//   caller cannot leave it out; or, for the server's own jobs (sweepers,
//   schedulers, supervisors, loops), a ServerJob, charged to the server's
//   owner, which only the key made at start-up makes (core/server_job.hpp);
// - which bound counts it: the shared one here (SharedBound: fire-and-forget
//   inserts of callers without a sign-in, bounded in number over all and per
//   owner; past either the work is dropped, counted, and said in a line once
//   a minute per kind while counts wait), or one the caller already keeps
//   (OwnBound: one task per source of a search, a co-editing session's
//   tasks, a job that runs once), whose reason the call site spells out,
//   and which the start checks when the caller hands it a gate (OwnerGate:
//   past its count for one owner the start is refused).
//   What a signed-in user is owed never goes in the shared bound: a flood
//   of others' work would drop it.
//
// Each task keeps its owner (core/work_owner.hpp) after its starter is gone.
// What a task throws is said in a line, once a minute for each kind of work.
// Light header: no Asio.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/runtime.hpp"
#include "core/server_job.hpp"
#include "core/task.hpp"
#include "core/work_owner.hpp"

namespace pagelark {

// The caller's own bound as a count the start checks: at most `per_owner`
// tasks of one owner running through it at once.
class OwnerGate {
public:
    explicit OwnerGate(std::size_t per_owner) : per_owner_(per_owner) {}
    OwnerGate(const OwnerGate&) = delete;
    OwnerGate& operator=(const OwnerGate&) = delete;

    bool take(const OwnerKey& owner) {
        std::lock_guard lock(mu_);
        auto [it, fresh] = running_.try_emplace(owner, 0);
        if (it->second >= per_owner_) return false;
        ++it->second;
        return true;
    }
    void give_back(const OwnerKey& owner) noexcept {
        std::lock_guard lock(mu_);
        auto it = running_.find(owner);
        if (it != running_.end() && --it->second == 0) running_.erase(it);
    }
    std::size_t running(const OwnerKey& owner) const {
        std::lock_guard lock(mu_);
        auto it = running_.find(owner);
        return it == running_.end() ? 0 : it->second;
    }

private:
    const std::size_t per_owner_;
    mutable std::mutex mu_;
    std::map<OwnerKey, std::size_t> running_;  // only owners with a task running
};

// Counted in DetachedWork's own bound; `what` names the work in the line
// that counts what was dropped.
struct SharedBound {
    WorkName what;
};
// Bounded by the caller, as `why` says; never dropped here. With a gate,
// the start is refused (false) once the owner holds its count of it.
struct OwnBound {
    WorkName why;
    std::shared_ptr<OwnerGate> gate = {};
};
using DetachedBound = std::variant<SharedBound, OwnBound>;

class DetachedWork {
public:
    // Tasks running at once under the shared bound, over all and of one
    // owner. An insert takes a few milliseconds: these are never reached
    // but by a flood, or by a pool that hands out no connection (each then
    // waits up to its time-out).
    static constexpr std::size_t kTotal = 256;
    static constexpr std::size_t kPerOwner = 16;
    // The drop lines of one kind: the first at once, then one an interval
    // while counts wait, written with the whole count by a timer at the
    // interval's end.
    static constexpr std::chrono::steady_clock::duration kLineEvery = std::chrono::minutes(1);

    explicit DetachedWork(Runtime& rt, std::size_t total = kTotal, std::size_t per_owner = kPerOwner,
                          std::chrono::steady_clock::duration line_every = kLineEvery);
    DetachedWork(const DetachedWork&) = delete;
    DetachedWork& operator=(const DetachedWork&) = delete;
    ~DetachedWork();

    // A start whose owner and bound are fixed: for tasks started from where
    // no task is awaiting (a callback, a lambda run by a helper), taken by
    // the task that owns them. Starting returns false when the task is
    // dropped unrun (the shared bound is full) or refused (its gate is).
    class Starter {
    public:
        bool operator()(Task<void> task) const { return work_->start_as(bound_, owner_, job_, std::move(task)); }
        const OwnerKey& owner() const { return owner_; }

    private:
        friend class DetachedWork;
        template <class>
        friend class OwnerRead;
        Starter(DetachedWork& work, DetachedBound bound, OwnerKey owner, std::string_view job)
            : work_(&work), bound_(bound), owner_(std::move(owner)), job_(job) {}
        DetachedWork* work_;
        DetachedBound bound_;
        OwnerKey owner_;
        std::string_view job_;
    };

    // Reads the owner of the awaiting task without suspending.
    template <class R>
    class [[nodiscard]] OwnerRead {
    public:
        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> caller) {
            std::optional<OwnerKey> owner;
            if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
                if (const WorkOwner* o = caller.promise().owner) owner = o->owner_key();
            }
            // The server's then, but said: a request's task always has one.
            if (!owner) owner = work_->ownerless();
            Starter starter(*work_, bound_, std::move(*owner), {});
            if constexpr (std::is_same_v<R, bool>) {
                result_ = starter(std::move(task_));
            } else {
                result_.emplace(std::move(starter));
            }
            return false;
        }
        R await_resume() {
            if constexpr (std::is_same_v<R, bool>) {
                return result_;
            } else {
                return std::move(*result_);
            }
        }

    private:
        friend class DetachedWork;
        OwnerRead(DetachedWork& work, DetachedBound bound, Task<void> task)
            : work_(&work), bound_(bound), task_(std::move(task)) {}
        DetachedWork* work_;
        DetachedBound bound_;
        Task<void> task_;
        std::conditional_t<std::is_same_v<R, bool>, bool, std::optional<Starter>> result_{};
    };

    // `co_await work.start(bound, task)`: starts `task` on an I/O thread,
    // charged to the owner of the awaiting task (to the server, with a line,
    // when it has none); false when it was dropped.
    OwnerRead<bool> start(DetachedBound bound, Task<void> task) { return {*this, bound, std::move(task)}; }
    // `co_await work.starter(bound)`: the same start, for later, charged to
    // the owner of the awaiting task read now.
    OwnerRead<Starter> starter(DetachedBound bound) { return {*this, bound, {}}; }
    // The server's own job `job`, started now; false when it was dropped.
    bool start(const ServerJob& job, DetachedBound bound, Task<void> task) {
        return start_as(bound, OwnerKey::server(), job.name().view(), std::move(task));
    }

    // Running now under the shared bound (over all, of one owner), dropped
    // since the start, and the server jobs of one name running now.
    std::size_t running() const;
    std::size_t running(const OwnerKey& owner) const;
    std::uint64_t dropped() const;
    std::size_t running(const ServerJob& job) const;
    // Tasks whose failure was said or held back, since the start.
    std::uint64_t failed() const;

private:
    struct Shared;
    // A start from a task without an owner: the server's, in a line once a
    // minute.
    OwnerKey ownerless() const;
    bool start_as(const DetachedBound& bound, OwnerKey owner, std::string_view job, Task<void> task);
    static Task<void> run_counted(std::shared_ptr<Shared> sh, OwnerKey owner, bool shared,
                                  std::shared_ptr<OwnerGate> gate, std::string_view job, std::string_view kind,
                                  Task<void> work);
    Runtime& rt_;
    std::shared_ptr<Shared> sh_;  // also held by each running task
};

}  // namespace pagelark
