#include "http/body_budget.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "core/event.hpp"
#include "core/keyed_map.hpp"

namespace pagelark::http {

// A body in memory that may be asked to move to a spool file. Under
// Shared::mutex, all of it.
struct BodyBudget::Movable {
    std::function<void(Bound)> ask;
    std::uint64_t memory = 0;  // what it holds of the total
    std::uint64_t asked = 0;   // what it held when asked; 0: not asked
};

struct BodyBudget::Slot {
    Slot(std::string k, std::string o, std::uint64_t cap, bool anon, FairShare::Owner own, FairShare::Owner total,
         FairShare::Owner spool)
        : key(std::move(k)),
          owner(std::move(o)),
          capacity(cap),
          anonymous(anon),
          share(std::move(own)),
          in_total(std::move(total)),
          in_spool(std::move(spool)) {}
    std::string key;
    std::string owner;
    std::uint64_t capacity;
    bool anonymous;
    // In the users' shares for a user, in the anonymous budget for an address.
    FairShare::Owner share;
    // A user's memory in the total; for an address, that of all callers
    // without a sign-in. The same in the spool total.
    FairShare::Owner in_total;
    FairShare::Owner in_spool;
    // Under Shared::mutex.
    std::vector<std::shared_ptr<Movable>> movable;
    std::uint64_t asked = 0;  // of its bodies' memory, asked to move and not moved yet
};

struct BodyBudget::Shared {
    explicit Shared(const BodyBudgetLimits& l)
        : limits(l),
          anonymous(static_cast<std::int64_t>(l.anonymous)),
          // Users' shares bound each user only; what they hold in memory
          // the total bounds.
          user_shares(std::numeric_limits<std::int64_t>::max() / 4),
          total(static_cast<std::int64_t>(l.total)),
          anonymous_in_total(total.add_owner(static_cast<std::int64_t>(l.anonymous))),
          spool(static_cast<std::int64_t>(l.spool_total)),
          anonymous_in_spool(spool.add_owner(static_cast<std::int64_t>(l.spool_per_user))) {}
    BodyBudgetLimits limits;
    FairShare anonymous;
    FairShare user_shares;
    FairShare total;
    // Callers without a sign-in, together one owner of the total.
    FairShare::Owner anonymous_in_total;
    // Spool files, whose total the free space on their volume may cut down;
    // callers without a sign-in together one owner there too.
    FairShare spool;
    FairShare::Owner anonymous_in_spool;
    mutable std::mutex mutex;  // taken before the slots' lock, never inside it
    KeyedMap<std::string, Slot> slots;
    // Under `mutex`: bytes that raises wait for in the total, and bytes of
    // bodies asked to move that have not moved yet.
    std::uint64_t waiting = 0;
    std::uint64_t asked = 0;

    // What a body holding `memory` counts against its owner's share.
    static std::uint64_t share_units(const Slot& slot, std::uint64_t memory) {
        return std::min(memory, slot.capacity);
    }

    // Asks bodies in memory to move to spool files until what waits for room
    // in the total would fit: the largest body of the user that holds most
    // (less what it was asked for already) first. Takes the mutex.
    void relieve() {
        std::vector<std::function<void(Bound)>> asks;
        {
            std::lock_guard lock(mutex);
            const auto free = std::max<std::int64_t>(total.total() - total.in_use(), 0);
            auto deficit = static_cast<std::int64_t>(waiting) - free - static_cast<std::int64_t>(asked);
            while (deficit > 0) {
                Slot* most = nullptr;
                std::int64_t most_held = 0;
                slots.for_each([&](const std::string&, Slot& s) {
                    if (s.anonymous) return;
                    if (std::none_of(s.movable.begin(), s.movable.end(),
                                     [](const auto& m) { return m->asked == 0 && m->memory > 0; }))
                        return;
                    const auto held = total.held(s.in_total) - static_cast<std::int64_t>(s.asked);
                    if (!most || held > most_held) {
                        most = &s;
                        most_held = held;
                    }
                });
                if (!most) break;
                Movable* largest = nullptr;
                for (const auto& m : most->movable) {
                    if (m->asked == 0 && m->memory > 0 && (!largest || m->memory > largest->memory)) largest = m.get();
                }
                largest->asked = largest->memory;
                most->asked += largest->asked;
                asked += largest->asked;
                deficit -= static_cast<std::int64_t>(largest->asked);
                asks.push_back(largest->ask);
            }
        }
        for (auto& ask : asks) ask(Bound::total);
    }

    // The same within one user's share, for a body of that user that waits
    // for `need` more of it (read back): its other bodies in memory move
    // out, the largest first, so that they never keep it out for longer
    // than a move takes. Takes the mutex.
    void relieve_share(Slot& slot, std::int64_t need) {
        std::vector<std::function<void(Bound)>> asks;
        {
            std::lock_guard lock(mutex);
            const auto free = static_cast<std::int64_t>(slot.capacity) - user_shares.share_held(slot.share);
            auto deficit = need - free - static_cast<std::int64_t>(slot.asked);
            while (deficit > 0) {
                Movable* largest = nullptr;
                for (const auto& m : slot.movable) {
                    if (m->asked == 0 && m->memory > 0 && (!largest || m->memory > largest->memory)) largest = m.get();
                }
                if (!largest) break;
                largest->asked = largest->memory;
                slot.asked += largest->asked;
                asked += largest->asked;
                deficit -= static_cast<std::int64_t>(std::min(largest->asked, slot.capacity));
                asks.push_back(largest->ask);
            }
        }
        for (auto& ask : asks) ask(Bound::share);
    }

    // Takes `m` off its slot's list; true when it had been asked (the room
    // it was counted on must then be found elsewhere). Mutex held.
    bool withdraw_locked(Slot& slot, const std::shared_ptr<Movable>& m) {
        std::erase(slot.movable, m);
        slot.asked -= m->asked;
        asked -= m->asked;
        return m->asked > 0;
    }
};

namespace {

BodyBudgetLimits sane(BodyBudgetLimits l) {
    l.total = std::max<std::uint64_t>(l.total, 1);
    l.per_user = std::clamp<std::uint64_t>(l.per_user, 1, l.total);
    l.anonymous = std::clamp<std::uint64_t>(l.anonymous, 1, std::max<std::uint64_t>(l.total / 2, 1));
    l.per_address = std::clamp<std::uint64_t>(l.per_address, 1, l.anonymous);
    l.spool_total = std::max<std::uint64_t>(l.spool_total, 1);
    l.spool_per_user = std::clamp<std::uint64_t>(l.spool_per_user, 1, l.spool_total);
    return l;
}

}  // namespace

BodyBudget::BodyBudget(BodyBudgetLimits limits) : sh_(std::make_shared<Shared>(sane(limits))) {}
BodyBudget::~BodyBudget() = default;

const BodyBudgetLimits& BodyBudget::limits() const noexcept { return sh_->limits; }

std::uint64_t BodyBudget::in_use() const { return static_cast<std::uint64_t>(sh_->total.in_use()); }

std::uint64_t BodyBudget::spool_in_use() const { return static_cast<std::uint64_t>(sh_->spool.in_use()); }

std::uint64_t BodyBudget::spool_room() const { return static_cast<std::uint64_t>(sh_->spool.total()); }

void BodyBudget::disk_free(std::uint64_t free_bytes) {
    const auto& lim = sh_->limits;
    // Our own files are in the volume's use already: they count as room.
    const std::uint64_t above = free_bytes > lim.spool_free_floor ? free_bytes - lim.spool_free_floor : 0;
    const std::uint64_t room = static_cast<std::uint64_t>(sh_->spool.in_use()) + above;
    const std::uint64_t at_least = std::min(kSpoolStep, lim.spool_total);
    sh_->spool.set_total(static_cast<std::int64_t>(std::clamp(room, at_least, lim.spool_total)));
}

std::size_t BodyBudget::owners() const { return sh_->slots.size(); }

BodyBudget::Hold BodyBudget::make_hold(std::string key, std::string owner, bool anonymous) {
    auto slot = sh_->slots.take(key, [&] {
        if (anonymous) {
            const auto cap = sh_->limits.per_address;
            return std::make_shared<Slot>(key, std::move(owner), cap, true,
                                          sh_->anonymous.add_owner(static_cast<std::int64_t>(cap)),
                                          sh_->anonymous_in_total, sh_->anonymous_in_spool);
        }
        const auto cap = sh_->limits.per_user;
        return std::make_shared<Slot>(key, std::move(owner), cap, false,
                                      sh_->user_shares.add_owner(static_cast<std::int64_t>(cap)),
                                      sh_->total.add_owner(static_cast<std::int64_t>(sh_->limits.total)),
                                      sh_->spool.add_owner(static_cast<std::int64_t>(sh_->limits.spool_per_user)));
    });
    return Hold(sh_, std::move(slot));
}

BodyBudget::Hold BodyBudget::for_user(std::int64_t user_id) {
    return make_hold("u" + std::to_string(user_id), "user " + std::to_string(user_id), false);
}

BodyBudget::Hold BodyBudget::for_address(std::string_view address) {
    std::string key = address_share_key(address);
    std::string owner = "address " + key;
    return make_hold("a" + key, std::move(owner), true);
}

BodyBudget::Hold::Hold(std::shared_ptr<Shared> sh, std::shared_ptr<Slot> slot)
    : sh_(std::move(sh)), slot_(std::move(slot)) {}

BodyBudget::Hold::Hold(Hold&& o) noexcept
    : sh_(std::move(o.sh_)),
      slot_(std::move(o.slot_)),
      memory_(std::exchange(o.memory_, 0)),
      spooled_(std::exchange(o.spooled_, 0)),
      share_(std::move(o.share_)),
      total_(std::move(o.total_)),
      spool_(std::move(o.spool_)),
      movable_(std::move(o.movable_)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        withdraw_move();
        release();
        drop_slot();
        sh_ = std::move(o.sh_);
        slot_ = std::move(o.slot_);
        memory_ = std::exchange(o.memory_, 0);
        spooled_ = std::exchange(o.spooled_, 0);
        share_ = std::move(o.share_);
        total_ = std::move(o.total_);
        spool_ = std::move(o.spool_);
        movable_ = std::move(o.movable_);
    }
    return *this;
}

BodyBudget::Hold::~Hold() {
    withdraw_move();
    release();
    drop_slot();
}

void BodyBudget::Hold::drop_slot() noexcept { slot_.reset(); }

const std::string& BodyBudget::Hold::owner() const noexcept { return slot_->owner; }
bool BodyBudget::Hold::anonymous() const noexcept { return slot_->anonymous; }

void BodyBudget::Hold::offer_move(std::function<void(Bound)> ask) {
    if (!slot_ || slot_->anonymous || movable_) return;
    movable_ = std::make_shared<Movable>();
    movable_->ask = std::move(ask);
    std::lock_guard lock(sh_->mutex);
    movable_->memory = memory_;
    slot_->movable.push_back(movable_);
}

void BodyBudget::Hold::withdraw_move() {
    if (!movable_) return;
    bool was_asked = false;
    {
        std::lock_guard lock(sh_->mutex);
        was_asked = sh_->withdraw_locked(*slot_, movable_);
    }
    movable_.reset();
    // Its memory stays held: what waits needs another body to move.
    if (was_asked && memory_ > 0) sh_->relieve();
}

void BodyBudget::Hold::moved_to_spool() {
    if (!slot_) return;
    if (movable_) {
        {
            std::lock_guard lock(sh_->mutex);
            sh_->withdraw_locked(*slot_, movable_);
        }
        movable_.reset();
    }
    settle(0);
}

void BodyBudget::Hold::keep(std::uint64_t bytes) {
    if (!slot_) return;
    settle(std::min(memory_, bytes));
}

void BodyBudget::Hold::drop_spool() {
    spool_.release();
    spooled_ = 0;
}

void BodyBudget::Hold::settle(std::uint64_t memory) {
    const auto m = static_cast<std::int64_t>(memory);
    const auto share = static_cast<std::int64_t>(Shared::share_units(*slot_, memory));
    // The total first: a waiter of this share that is let in finds room there.
    total_.set(m, slot_->anonymous ? m : 0);
    share_.set(slot_->anonymous ? m : share, share);
    memory_ = memory;
    if (movable_) {
        std::lock_guard lock(sh_->mutex);
        movable_->memory = memory;
    }
}

BodyBudget::Refusal BodyBudget::never_fits(const Hold& hold, std::uint64_t bytes, bool in_memory,
                                           bool in_spool) const {
    const auto& lim = sh_->limits;
    if (in_memory) {
        if (hold.anonymous() && bytes > lim.anonymous) return Refusal{Bound::anonymous, lim.anonymous, true};
        if (bytes > lim.total) return Refusal{Bound::total, lim.total, true};
    }
    if (in_spool) {
        if (bytes > lim.spool_per_user) return Refusal{Bound::spool_share, lim.spool_per_user, true};
        if (bytes > lim.spool_total) return Refusal{Bound::spool_total, lim.spool_total, true};
    }
    return Refusal{};
}

Task<BodyBudget::Refusal> BodyBudget::raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait,
                                            std::uint64_t memory, const Event* stop) {
    if (memory <= hold.memory_) co_return Refusal{};
    auto sh = hold.sh_;
    auto slot = hold.slot_;
    const auto& lim = sh->limits;
    // One that can never fit is refused at once: queued, it would hold back
    // every body behind it for the whole wait.
    if (auto never = never_fits(hold, memory, true, false)) co_return never;

    const auto until = Runtime::Clock::now() + wait;
    auto left = [&] { return std::max(until - Runtime::Clock::now(), Runtime::Clock::duration::zero()); };
    const auto more = static_cast<std::int64_t>(memory - hold.memory_);
    const auto share_more = static_cast<std::int64_t>(Shared::share_units(*slot, memory) -
                                                      Shared::share_units(*slot, hold.memory_));
    auto stopped = [&] { return stop && stop->is_set(); };

    // The owner's share first: a user's, or an address's in the budget of
    // callers without a sign-in (which bounds their memory as well).
    FairShareLease share;
    if (slot->anonymous ? more > 0 : share_more > 0) {
        auto& within = slot->anonymous ? sh->anonymous : sh->user_shares;
        const auto units = slot->anonymous ? more : share_more;
        if (!slot->anonymous && wait > Runtime::Clock::duration::zero()) sh->relieve_share(*slot, share_more);
        share = co_await within.acquire_for(rt, slot->share, wait, units, stop, share_more);
        if (!share) {
            if (stopped()) co_return Refusal{Bound::stopped, 0, false};
            // A user's bodies wait on that user's share alone.
            if (!slot->anonymous ||
                within.share_held(slot->share) + share_more > static_cast<std::int64_t>(slot->capacity))
                co_return Refusal{Bound::share, slot->capacity, false};
            co_return Refusal{Bound::anonymous, lim.anonymous, false};
        }
    }
    const auto share_units = slot->anonymous ? more : 0;
    auto now = sh->total.try_acquire(slot->in_total, more, share_units);
    FairShareLease total = std::move(now.lease);
    if (!total && wait > Runtime::Clock::duration::zero()) {
        // Counted while it waits, however the wait ends (its frame may go
        // with it).
        struct Waiting {
            Shared& sh;
            std::uint64_t bytes;
            Waiting(Shared& s, std::uint64_t b) : sh(s), bytes(b) {
                std::lock_guard lock(sh.mutex);
                sh.waiting += bytes;
            }
            ~Waiting() {
                std::lock_guard lock(sh.mutex);
                sh.waiting -= bytes;
            }
        } waiting(*sh, static_cast<std::uint64_t>(more));
        sh->relieve();
        total = co_await sh->total.acquire_for(rt, slot->in_total, left(), more, stop, share_units);
    }
    if (!total) {
        if (stopped()) co_return Refusal{Bound::stopped, 0, false};
        co_return Refusal{Bound::total, lim.total, false};
    }
    hold.share_.merge(std::move(share));
    hold.total_.merge(std::move(total));
    hold.settle(memory);
    co_return Refusal{};
}

Task<BodyBudget::Refusal> BodyBudget::raise_spooled(Hold& hold, Runtime& rt, Runtime::Clock::duration wait,
                                                    std::uint64_t bytes, const Event* stop) {
    if (bytes <= hold.spooled_) co_return Refusal{};
    auto sh = hold.sh_;
    auto slot = hold.slot_;
    const auto& lim = sh->limits;
    if (auto never = never_fits(hold, bytes, false, true)) co_return never;
    const auto more = static_cast<std::int64_t>(bytes - hold.spooled_);
    auto lease = co_await sh->spool.acquire_for(rt, slot->in_spool, wait, more, stop);
    if (!lease) {
        if (stop && stop->is_set()) co_return Refusal{Bound::stopped, 0, false};
        if (sh->spool.share_held(slot->in_spool) + more > static_cast<std::int64_t>(lim.spool_per_user))
            co_return Refusal{Bound::spool_share, lim.spool_per_user, false};
        if (static_cast<std::uint64_t>(sh->spool.total()) < lim.spool_total)
            co_return Refusal{Bound::disk, lim.spool_free_floor, false};
        co_return Refusal{Bound::spool_total, lim.spool_total, false};
    }
    hold.spool_.merge(std::move(lease));
    hold.spooled_ = bytes;
    co_return Refusal{};
}

}  // namespace pagelark::http
