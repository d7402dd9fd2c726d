#pragma once
// A total of weighted units shared by owners (a user, a client address), of
// which one owner holds at most its share: the one fair queue of every
// shared resource, which gives it only its units (docs/bounds.md, "The fair
// queue"). When units come free they go to the waiting owner that holds
// least, then the one that held least lately (units held, halved every 30
// s), then the one whose next waiter came first; first come within one
// owner. A waiter within its part of the total (total / (parties + 1)) is
// never held back by one past it. The one put next holds back those after
// it until its units are free, so a large one is not passed for ever; and an
// owner that has waited the age bound for a turn goes first, the oldest of
// them. Every unit may be taken while someone waits, but the newcomer's
// room: one that holds some, or held much lately, leaves a part of the
// parties' free (one unit where its leases are quick and it is alone), at
// most the resource's `newcomer_room`. An ask that grows what its owner
// holds (a body that has begun) comes before every first ask: what has
// been let in finishes. Built on the waiter queue of core/semaphore.hpp,
// whose rule it keeps. Light header: no Asio.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "core/semaphore.hpp"

namespace pagelark {

namespace detail {
struct FairGroup;
struct FairOwner;
struct FairShareState;
}  // namespace detail

// Units of the total and of one owner's share, given back when dropped (on
// any thread). Empty when the acquire was refused. One holder at a time.
class FairShareLease {
public:
    FairShareLease() = default;
    FairShareLease(FairShareLease&& o) noexcept
        : s_(std::move(o.s_)),
          owner_(std::move(o.owner_)),
          units_(std::exchange(o.units_, 0)),
          share_units_(std::exchange(o.share_units_, 0)),
          since_(o.since_),
          tracked_(std::exchange(o.tracked_, false)) {}
    FairShareLease& operator=(FairShareLease&& o) noexcept;
    ~FairShareLease() { release(); }

    // Granted (it may hold no units).
    explicit operator bool() const noexcept { return s_ != nullptr; }
    std::int64_t units() const noexcept { return units_; }
    std::int64_t share_units() const noexcept { return share_units_; }
    // Holds `units` of the total and `share_units` of the share from now on:
    // growth is taken at once, past the bounds if need be (a holding that
    // has already grown and is only counted); what is given back goes to the
    // waiters.
    void set(std::int64_t units, std::int64_t share_units);
    // Adds another lease of the same owner to this one (or becomes it, when
    // this one is empty).
    void merge(FairShareLease&& other);
    void release() noexcept;

private:
    friend class FairShare;
    FairShareLease(std::shared_ptr<detail::FairShareState> s, std::shared_ptr<detail::FairOwner> owner,
                   std::int64_t units, std::int64_t share_units)
        : s_(std::move(s)), owner_(std::move(owner)), units_(units), share_units_(share_units) {}
    std::shared_ptr<detail::FairShareState> s_;
    std::shared_ptr<detail::FairOwner> owner_;
    std::int64_t units_ = 0;
    std::int64_t share_units_ = 0;
    // When it began, where its owner's room depends on how long leases last.
    std::chrono::steady_clock::time_point since_{};
    bool tracked_ = false;
};

class FairShare {
public:
    explicit FairShare(std::int64_t total);
    FairShare(const FairShare&) = delete;
    FairShare& operator=(const FairShare&) = delete;

    // One owner's share and holding; lives while a handle or a lease does.
    class Owner {
    public:
        Owner() = default;
        explicit operator bool() const noexcept { return o_ != nullptr; }

    private:
        friend class FairShare;
        std::shared_ptr<detail::FairOwner> o_;
    };
    // Owners that hold together at most a limit of the total (callers
    // without a sign-in), and count as one party in the parts of the total.
    class Group {
    public:
        Group() = default;
        explicit operator bool() const noexcept { return g_ != nullptr; }

    private:
        friend class FairShare;
        std::shared_ptr<detail::FairGroup> g_;
    };
    Group add_group(std::int64_t limit) const;
    void set_group_limit(const Group& group, std::int64_t limit);
    Owner add_owner(std::int64_t share, const Group& group = {}) const;

    // What a resource gives the one policy beside its total: at most how
    // many units are kept for a party that comes (none: every unit may be
    // taken), and how long an owner waits for a turn before it goes first.
    struct Measures {
        std::int64_t newcomer_room = 0;
        std::chrono::steady_clock::duration age_bound = std::chrono::seconds(2);
    };
    void set_measures(const Measures& m);
    // Whether the owner's own share (or its group's), its own waiters ahead
    // or the newcomer's room, which its party may not take (it holds some or
    // held much lately), keep `units` more from it, rather than a total that
    // others fill.
    bool past_share(const Owner& owner, std::int64_t units = 1) const;

    class Awaiter : public detail::WaitAwaiter {
    public:
        Awaiter(std::shared_ptr<detail::FairShareState> s, std::shared_ptr<detail::FairOwner> owner, Runtime& rt,
                std::int64_t units, std::int64_t share_units, std::optional<Runtime::Clock::duration> limit,
                const Event* stop, bool grows);
        // Withdraws while the owner it names is still held.
        ~Awaiter() { withdraw(); }
        FairShareLease await_resume();

    private:
        std::shared_ptr<detail::FairOwner> owner_ref_;
    };

    // A lease now, or which bound kept it out (both may have): the owner's
    // share (full, or others of the owner wait first) or the total (full,
    // or a waiting owner that holds no more comes first).
    struct Attempt {
        FairShareLease lease;
        bool share_full = false;
        bool total_full = false;
    };
    // `share_units` is what counts against the owner's share (none given:
    // `units`), for a holding whose share is charged less than the total.
    // `grows`: growth of what the owner holds, before first asks.
    Attempt try_acquire(const Owner& owner, std::int64_t units = 1, std::optional<std::int64_t> share_units = {},
                        bool grows = false);
    // co_await fs.acquire(rt, owner): a lease once it is the owner's turn;
    // resumes on the I/O thread it left. Empty at once when more is asked
    // than the total or the share has (when it asks, or once new bounds are
    // cut below it).
    Awaiter acquire(Runtime& rt, const Owner& owner, std::int64_t units = 1,
                    std::optional<std::int64_t> share_units = {});
    // The same, or an empty lease once `limit` has passed or `stop` is set
    // (at once when it already is); the waiter leaves its queue then.
    Awaiter acquire_for(Runtime& rt, const Owner& owner, Runtime::Clock::duration limit, std::int64_t units = 1,
                        const Event* stop = nullptr, std::optional<std::int64_t> share_units = {},
                        bool grows = false);

    // New bounds (settings read afresh); holders keep what they hold, and a
    // queued waiter for more than the new total or its owner's new share is
    // refused (empty lease) at once.
    void set_total(std::int64_t units);
    void set_share(const Owner& owner, std::int64_t share);

    std::int64_t total() const;
    std::int64_t in_use() const;
    std::int64_t share(const Owner& owner) const;
    // What one owner holds of the total and of its share.
    std::int64_t held(const Owner& owner) const;
    std::int64_t share_held(const Owner& owner) const;
    // Waiters queued in all (tests: none is left behind).
    std::size_t waiting() const;

private:
    Awaiter make_awaiter(Runtime& rt, const Owner& owner, std::optional<Runtime::Clock::duration> limit,
                         std::int64_t units, std::optional<std::int64_t> share_units, const Event* stop, bool grows);
    std::shared_ptr<detail::FairShareState> s_;
};

}  // namespace pagelark
