#include "core/fair_share.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace pagelark {

namespace detail {

// Under the state's mutex, all of it.
struct FairOwner : std::enable_shared_from_this<FairOwner> {
    explicit FairOwner(std::int64_t s) : share(s) {}
    std::int64_t share;
    std::int64_t held = 0;        // of the total
    std::int64_t share_held = 0;  // of its share
    struct Queued {
        std::uint64_t ticket;  // arrival, across owners
        WaiterPtr waiter;
    };
    std::deque<Queued> queue;

    bool share_fits(std::int64_t units) const { return units <= 0 || share_held + units <= share; }
};

struct FairShareState final : WaitQueue {
    explicit FairShareState(std::int64_t units) : total(units), available(units) {}
    std::int64_t total;
    std::int64_t available;  // below zero after a forced growth or a smaller total
    std::int64_t reserve = 0;  // of `available`, only for an owner that holds none
    std::uint64_t next_ticket = 0;
    std::size_t queued = 0;
    // Owners with waiters; few, so a scan picks the next one.
    std::vector<std::shared_ptr<FairOwner>> waiting;

    // Whose turn it is: of the owners whose next waiter fits in its share,
    // the one that holds least, then the one whose waiter came first.
    FairOwner* next_locked() const {
        FairOwner* best = nullptr;
        for (const auto& o : waiting) {
            const auto& head = o->queue.front();
            if (!o->share_fits(head.waiter->owner_units)) continue;
            if (!best || o->held < best->held ||
                (o->held == best->held && head.ticket < best->queue.front().ticket)) {
                best = o.get();
            }
        }
        return best;
    }

    bool fits_locked(const FairOwner& o, std::int64_t units) const {
        return units <= available - (o.held > 0 ? reserve : 0);
    }

    static void take(FairOwner& o, std::int64_t units, std::int64_t share_units, std::int64_t& available) {
        available -= units;
        o.held += units;
        o.share_held += share_units;
    }

    bool take_locked(std::int64_t) override { return false; }  // every waiter names its owner

    bool admit_locked(const Waiter& w) override {
        auto& o = *static_cast<FairOwner*>(w.owner);
        const auto units = std::max<std::int64_t>(w.units, 0);
        const auto share_units = std::max<std::int64_t>(w.owner_units, 0);
        if (units == 0 && share_units == 0) return true;
        if (!o.queue.empty() || !o.share_fits(share_units) || !fits_locked(o, units)) return false;
        // One put before it holds no more, and waits for units still held.
        if (const auto* next = next_locked(); next && next->held <= o.held) return false;
        take(o, units, share_units, available);
        return true;
    }

    void join_locked(WaiterPtr w) override {
        auto& o = *static_cast<FairOwner*>(w->owner);
        if (o.queue.empty()) waiting.push_back(o.shared_from_this());
        o.queue.push_back({next_ticket++, std::move(w)});
        ++queued;
    }

    void leave_locked(const WaiterPtr& w) override {
        auto& o = *static_cast<FairOwner*>(w->owner);
        auto it = std::find_if(o.queue.begin(), o.queue.end(), [&](const auto& q) { return q.waiter == w; });
        if (it == o.queue.end()) return;
        o.queue.erase(it);
        --queued;
        if (o.queue.empty()) std::erase_if(waiting, [&](const auto& p) { return p.get() == &o; });
    }

    void grant_locked(std::vector<WaiterPtr>& woken) override {
        while (auto* o = next_locked()) {
            auto& head = o->queue.front();
            const auto units = std::max<std::int64_t>(head.waiter->units, 0);
            if (!fits_locked(*o, units)) return;
            take(*o, units, std::max<std::int64_t>(head.waiter->owner_units, 0), available);
            auto w = std::move(head.waiter);
            w->state = Waiter::State::Granted;
            leave_front(*o);
            woken.push_back(std::move(w));
        }
    }

    // More than the total or the owner's share never comes.
    bool refuses_locked(const Waiter& w) const override {
        const auto units = std::max<std::int64_t>(w.units, 0);
        const auto share_units = std::max<std::int64_t>(w.owner_units, 0);
        if (units == 0 && share_units == 0) return false;
        return units > total || share_units > static_cast<const FairOwner*>(w.owner)->share;
    }

    // Refuses the waiters of `o` that the bounds as they are now would never
    // let in.
    void refuse_unfit_locked(FairOwner& o, std::vector<WaiterPtr>& woken) {
        if (o.queue.empty()) return;
        for (auto it = o.queue.begin(); it != o.queue.end();) {
            if (!refuses_locked(*it->waiter)) {
                ++it;
                continue;
            }
            it->waiter->state = Waiter::State::TimedOut;
            woken.push_back(std::move(it->waiter));
            it = o.queue.erase(it);
            --queued;
        }
        if (o.queue.empty()) std::erase_if(waiting, [&](const auto& p) { return p.get() == &o; });
    }

    void ungrant_locked(const Waiter& w) override {
        take(*static_cast<FairOwner*>(w.owner), -std::max<std::int64_t>(w.units, 0),
             -std::max<std::int64_t>(w.owner_units, 0), available);
    }

    void leave_front(FairOwner& o) {
        o.queue.pop_front();
        --queued;
        if (o.queue.empty()) std::erase_if(waiting, [&](const auto& p) { return p.get() == &o; });
    }

    // Moves what `o` holds by the deltas and lets in whom that makes room for.
    void adjust(FairOwner& o, std::int64_t units, std::int64_t share_units) {
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard lock(mutex);
            take(o, units, share_units, available);
            if (units < 0 || share_units < 0) grant_locked(woken);
        }
        resume_waiters(woken);
    }
};

}  // namespace detail

using detail::FairOwner;
using detail::FairShareState;

FairShareLease& FairShareLease::operator=(FairShareLease&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
        owner_ = std::move(o.owner_);
        units_ = std::exchange(o.units_, 0);
        share_units_ = std::exchange(o.share_units_, 0);
    }
    return *this;
}

void FairShareLease::set(std::int64_t units, std::int64_t share_units) {
    if (!s_) return;
    units = std::max<std::int64_t>(units, 0);
    share_units = std::max<std::int64_t>(share_units, 0);
    if (units == units_ && share_units == share_units_) return;
    s_->adjust(*owner_, units - units_, share_units - share_units_);
    units_ = units;
    share_units_ = share_units;
}

void FairShareLease::merge(FairShareLease&& other) {
    if (!other.s_) return;
    if (!s_) {
        *this = std::move(other);
        return;
    }
    units_ += std::exchange(other.units_, 0);
    share_units_ += std::exchange(other.share_units_, 0);
    other.s_.reset();
    other.owner_.reset();
}

void FairShareLease::release() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    auto owner = std::move(owner_);
    const auto units = std::exchange(units_, 0);
    const auto share_units = std::exchange(share_units_, 0);
    if (units > 0 || share_units > 0) s->adjust(*owner, -units, -share_units);
}

FairShare::Awaiter::Awaiter(std::shared_ptr<FairShareState> s, std::shared_ptr<FairOwner> owner, Runtime& rt,
                            std::int64_t units, std::int64_t share_units,
                            std::optional<Runtime::Clock::duration> limit, const Event* stop)
    : WaitAwaiter(std::move(s), rt, units, limit, stop), owner_ref_(std::move(owner)) {
    owner_ = owner_ref_.get();
    owner_units_ = share_units;
}

FairShareLease FairShare::Awaiter::await_resume() {
    if (!granted()) return {};
    return FairShareLease(std::static_pointer_cast<FairShareState>(q_), owner_ref_, std::max<std::int64_t>(units_, 0),
                          std::max<std::int64_t>(owner_units_, 0));
}

FairShare::FairShare(std::int64_t total) : s_(std::make_shared<FairShareState>(total)) {}

FairShare::Owner FairShare::add_owner(std::int64_t share) const {
    Owner o;
    o.o_ = std::make_shared<FairOwner>(share);
    return o;
}

FairShare::Attempt FairShare::try_acquire(const Owner& owner, std::int64_t units,
                                          std::optional<std::int64_t> share_units) {
    Attempt a;
    detail::Waiter probe;
    probe.units = units;
    probe.owner = owner.o_.get();
    probe.owner_units = share_units.value_or(units);
    std::lock_guard lock(s_->mutex);
    if (s_->admit_locked(probe)) {
        a.lease = FairShareLease(s_, owner.o_, std::max<std::int64_t>(units, 0),
                                 std::max<std::int64_t>(probe.owner_units, 0));
        return a;
    }
    const auto& o = *owner.o_;
    a.share_full = !o.queue.empty() || !o.share_fits(probe.owner_units);
    const auto* next = s_->next_locked();
    a.total_full = !s_->fits_locked(o, units) || (next && next != &o && next->held <= o.held);
    return a;
}

FairShare::Awaiter FairShare::make_awaiter(Runtime& rt, const Owner& owner,
                                           std::optional<Runtime::Clock::duration> limit, std::int64_t units,
                                           std::optional<std::int64_t> share_units, const Event* stop) {
    return Awaiter(s_, owner.o_, rt, units, share_units.value_or(units), limit, stop);
}

FairShare::Awaiter FairShare::acquire(Runtime& rt, const Owner& owner, std::int64_t units,
                                      std::optional<std::int64_t> share_units) {
    return make_awaiter(rt, owner, std::nullopt, units, share_units, nullptr);
}

FairShare::Awaiter FairShare::acquire_for(Runtime& rt, const Owner& owner, Runtime::Clock::duration limit,
                                          std::int64_t units, const Event* stop,
                                          std::optional<std::int64_t> share_units) {
    return make_awaiter(rt, owner, limit, units, share_units, stop);
}

void FairShare::set_total(std::int64_t units) {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s_->mutex);
        const bool shrank = units < s_->total;
        s_->available += units - s_->total;
        s_->total = units;
        // From the back: an owner whose line empties leaves the list.
        for (auto i = s_->waiting.size(); shrank && i-- > 0;) s_->refuse_unfit_locked(*s_->waiting[i], woken);
        s_->grant_locked(woken);
    }
    detail::resume_waiters(woken);
}

void FairShare::set_reserve(std::int64_t units) {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->reserve == units) return;
        s_->reserve = units;
        s_->grant_locked(woken);
    }
    detail::resume_waiters(woken);
}

void FairShare::set_share(const Owner& owner, std::int64_t share) {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s_->mutex);
        if (owner.o_->share == share) return;
        owner.o_->share = share;
        s_->refuse_unfit_locked(*owner.o_, woken);
        s_->grant_locked(woken);
    }
    detail::resume_waiters(woken);
}

std::int64_t FairShare::total() const {
    std::lock_guard lock(s_->mutex);
    return s_->total;
}

std::int64_t FairShare::in_use() const {
    std::lock_guard lock(s_->mutex);
    return s_->total - s_->available;
}

std::int64_t FairShare::share(const Owner& owner) const {
    std::lock_guard lock(s_->mutex);
    return owner.o_->share;
}

std::int64_t FairShare::held(const Owner& owner) const {
    std::lock_guard lock(s_->mutex);
    return owner.o_->held;
}

std::int64_t FairShare::share_held(const Owner& owner) const {
    std::lock_guard lock(s_->mutex);
    return owner.o_->share_held;
}

std::size_t FairShare::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queued;
}

}  // namespace pagelark
