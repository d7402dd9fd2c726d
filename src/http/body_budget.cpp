#include "http/body_budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <vector>

#include "core/disk_floor.hpp"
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

namespace {

using Steady = std::chrono::steady_clock;

// Samples of a body's pace are kept a sixteenth of its span apart at least.
constexpr int kSamplesInSpan = 16;

// Spread over [base, 2 base], so that bodies refused together do not come
// back together.
std::uint64_t spread(std::uint64_t base) {
    thread_local std::mt19937 rng{std::random_device{}()};
    base = std::max<std::uint64_t>(base, 1);
    return std::uniform_int_distribution<std::uint64_t>(base, 2 * base)(rng);
}

}  // namespace

// A spooled body still arriving, which may be asked to give way. Under
// Shared::mutex, all of it.
struct BodyBudget::Arriving {
    std::function<void()> ask;
    Slot* slot = nullptr;        // its hold keeps the slot while it is listed
    std::uint64_t reserved = 0;  // what it holds in its spool file
    std::optional<std::uint64_t> declared;
    std::deque<std::pair<Steady::time_point, std::uint64_t>> samples;  // (when, arrived)
    bool asked = false;
    std::uint64_t asked_bytes = 0;  // what it held when asked, counted as on its way
    bool waiting = false;           // waits for room itself: it would not see an ask

    void sample(Steady::time_point now, std::uint64_t arrived, Steady::duration span) {
        samples.emplace_back(now, arrived);
        // The latest sample a span back stays as the base of the pace.
        while (samples.size() > 2 && samples[1].first <= now - span) samples.pop_front();
    }
    // Bytes a second over its span; none for one too young to judge.
    std::optional<double> rate(Steady::time_point now, Steady::duration pace_span) const {
        if (samples.empty()) return std::nullopt;
        const auto& base = samples.front();
        const auto span = now - base.first;
        if (span < pace_span / 4) return std::nullopt;
        return static_cast<double>(samples.back().second - base.second) / std::chrono::duration<double>(span).count();
    }
    // Seconds it would take to arrive whole at its pace (without a length:
    // as much again as has come); 0 for one too young to judge.
    double finish_secs(Steady::time_point now, Steady::duration pace_span) const {
        const auto pace = rate(now, pace_span);
        if (!pace) return 0;
        const auto arrived = samples.back().second;
        const std::uint64_t rest = declared ? (*declared > arrived ? *declared - arrived : 0)
                                            : std::max<std::uint64_t>(arrived, 1);
        if (rest == 0) return 0;
        if (*pace <= 0) return std::numeric_limits<double>::infinity();
        return static_cast<double>(rest) / *pace;
    }
};

// A spooled body waiting for `need` more of its file's room, until `until`,
// the pace it has shown (bytes a second; none: nothing), and whether it
// holds memory meanwhile (its first pieces, let in already).
struct BodyBudget::SpoolWaiter {
    Slot* slot;
    std::uint64_t need;
    Steady::time_point until;
    const std::atomic<double>* shown;
    bool in_memory = false;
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
          anonymous_in_spool(spool.add_owner(static_cast<std::int64_t>(l.spool_per_user))),
          disk_owner(spool.add_owner(static_cast<std::int64_t>(l.spool_total))),
          disk_cut(spool.try_acquire(disk_owner, 0).lease),
          room(l.spool_total) {}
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
    // The part of the spool total the floor of free space takes away, held
    // as if by an owner that never waits: so a body that waits for room on
    // the disk stays in its place rather than being refused.
    FairShare::Owner disk_owner;
    FairShareLease disk_cut;
    std::shared_ptr<DiskFloor> floor;
    // The spool total as the floor leaves it.
    std::atomic<std::uint64_t> room;
    mutable std::mutex mutex;  // taken before the slots' lock, never inside it
    KeyedMap<std::string, Slot> slots;
    // Under `mutex`: bytes that raises wait for in the total, and bytes of
    // bodies asked to move that have not moved yet.
    std::uint64_t waiting = 0;
    std::uint64_t asked = 0;
    // Under `mutex`: spooled bodies still arriving, those waiting for room
    // in their files, and the room of those asked to give way, not yet gone.
    std::vector<std::shared_ptr<Arriving>> arriving;
    std::list<SpoolWaiter> spool_waiters;
    std::uint64_t giving_way = 0;

    static bool same_spool_owner(const Slot& a, const Slot& b) {
        return &a == &b || (a.anonymous && b.anonymous);
    }

    // Seconds until room may come: about when the first of the bodies still
    // arriving would be whole, or 5 with none to judge. Mutex held.
    std::uint64_t spool_wait_estimate(Steady::time_point now) const {
        double soonest = std::numeric_limits<double>::infinity();
        for (const auto& a : arriving) {
            if (a->asked) continue;
            const double secs = a->finish_secs(now, limits.pace_span);
            if (secs > 0) soonest = std::min(soonest, secs);
        }
        if (!(soonest < 120)) return soonest == std::numeric_limits<double>::infinity() ? 5 : 120;
        return static_cast<std::uint64_t>(std::max(1.0, soonest));
    }

    // For each spooled body that waits and that others' room would let in
    // (its own share has room): bodies of other owners, still arriving,
    // that would not be whole within that wait at their pace, and that have
    // shown a slower pace than the waiter has, give way, those that would
    // take longest first, together when one does not make the room; none is
    // asked when all of them would not make it. A waiter that has sent
    // nothing is given way to by none: it waits its turn. Takes the mutex.
    void make_way() {
        std::vector<std::function<void()>> asks;
        {
            std::lock_guard lock(mutex);
            if (spool_waiters.empty()) return;
            const auto now = Steady::now();
            // Room there is and room on its way, given to the waiters in turn.
            std::int64_t avail = std::max<std::int64_t>(spool.total() - spool.in_use(), 0) +
                                 static_cast<std::int64_t>(giving_way);
            for (const auto& w : spool_waiters) {
                const auto need = static_cast<std::int64_t>(w.need);
                if (need <= avail) {
                    avail -= need;
                    continue;
                }
                if (spool.share_held(w.slot->in_spool) + need > static_cast<std::int64_t>(limits.spool_per_user))
                    continue;
                const double shown = w.shown ? w.shown->load() : 0.0;
                const double wait_secs = std::chrono::duration<double>(w.until - now).count();
                auto held = holdings();
                const auto share = share_beside(w, held);
                std::vector<std::pair<double, Arriving*>> candidates;
                for (const auto& a : arriving) {
                    if (!(shown > 0)) break;
                    if (a->asked || a->waiting || a->reserved == 0 || same_spool_owner(*a->slot, *w.slot)) continue;
                    if (held_of(held, *a->slot) <= share) continue;
                    const auto pace = a->rate(now, limits.pace_span);
                    if (!pace || *pace >= shown) continue;
                    const double secs = a->finish_secs(now, limits.pace_span);
                    if (secs > wait_secs) candidates.emplace_back(secs, a.get());
                }
                std::sort(candidates.begin(), candidates.end(),
                          [](const auto& x, const auto& y) { return x.first > y.first; });
                std::int64_t found = 0;
                std::vector<Arriving*> chosen;
                for (const auto& [secs, a] : candidates) {
                    if (found >= need - avail) break;
                    found += static_cast<std::int64_t>(a->reserved);
                    chosen.push_back(a);
                }
                if (found < need - avail) {
                    chosen.clear();
                    found = within_share_way(w, need - avail, wait_secs, now, held, share, chosen);
                    if (found < need - avail) continue;
                }
                for (Arriving* a : chosen) {
                    a->asked = true;
                    a->asked_bytes = a->reserved;
                    giving_way += a->reserved;
                    asks.push_back(a->ask);
                }
                avail += found - need;
            }
            if (asks.empty() && giving_way == 0) break_stall(asks);
        }
        for (auto& ask : asks) ask();
    }

    // What each owner holds of the spool files (callers without a sign-in
    // as one), those that hold any. Mutex held.
    using Holdings = std::vector<std::pair<const Slot*, std::int64_t>>;
    static const Slot* spool_key(const Slot& s) { return s.anonymous ? nullptr : &s; }
    Holdings holdings() const {
        Holdings held;
        slots.for_each([&](const std::string&, const Slot& s) {
            if (std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.first == spool_key(s); })) return;
            const auto h = spool.held(s.anonymous ? anonymous_in_spool : s.in_spool);
            if (h > 0) held.emplace_back(spool_key(s), h);
        });
        return held;
    }
    static std::int64_t held_of(const Holdings& held, const Slot& s) {
        for (const auto& h : held)
            if (h.first == spool_key(s)) return h.second;
        return 0;
    }
    // The share of the spool files of each owner that holds or waits, with
    // one share left for another: total / (owners + 1), `w`'s owner counted.
    std::int64_t share_beside(const SpoolWaiter& w, const Holdings& held) const {
        const std::size_t owners = held.size() + (held_of(held, *w.slot) > 0 ? 0 : 1);
        return static_cast<std::int64_t>(room.load()) / static_cast<std::int64_t>(owners + 1);
    }

    // A first ask within `share`, of a body that holds nothing yet (one
    // whose first pieces are in memory was let in there and is judged by its
    // pace): bodies of owners past it give way to it
    // whatever their pace, the owner furthest past it first (its body that
    // would take longest), each owner only while it stays past it, and only
    // bodies that would not be whole within the wait. The room found, at
    // least `short_by` when it makes do, with the bodies in `chosen`; 0 when
    // it is not such an ask. Mutex held.
    std::int64_t within_share_way(const SpoolWaiter& w, std::int64_t short_by, double wait_secs,
                                  Steady::time_point now, Holdings held, std::int64_t share,
                                  std::vector<Arriving*>& chosen) const {
        if (w.in_memory || held_of(held, *w.slot) > 0 || static_cast<std::int64_t>(w.need) > share) return 0;
        const auto key = spool_key;
        std::int64_t found = 0;
        while (found < short_by) {
            std::pair<const Slot*, std::int64_t>* furthest = nullptr;
            Arriving* body = nullptr;
            for (auto& h : held) {
                if (h.second <= share || (furthest && h.second <= furthest->second)) continue;
                Arriving* longest = nullptr;
                double longest_secs = 0;
                for (const auto& a : arriving) {
                    if (a->asked || a->waiting || a->reserved == 0 || key(*a->slot) != h.first ||
                        std::find(chosen.begin(), chosen.end(), a.get()) != chosen.end())
                        continue;
                    const double secs = a->finish_secs(now, limits.pace_span);
                    if (secs > wait_secs && (!longest || secs > longest_secs)) {
                        longest = a.get();
                        longest_secs = secs;
                    }
                }
                if (!longest) continue;
                furthest = &h;
                body = longest;
            }
            if (!body) break;
            chosen.push_back(body);
            found += static_cast<std::int64_t>(body->reserved);
            furthest->second -= static_cast<std::int64_t>(body->reserved);
        }
        return found;
    }

    // Bodies that have begun and wait to grow, with every body still
    // arriving among them, and none that would fit once the files no longer
    // arriving are gone, would wait each other out: the one of the owner
    // that holds most of the spool files (the latest on a tie) gives way, so
    // the others finish. Mutex held.
    void break_stall(std::vector<std::function<void()>>& asks) {
        std::int64_t arriving_held = 0;
        std::vector<Arriving*> growers;
        for (const auto& a : arriving) {
            if (a->asked) continue;
            if (!a->waiting) return;
            growers.push_back(a.get());
            arriving_held += static_cast<std::int64_t>(a->reserved);
        }
        if (growers.empty()) return;
        const auto free = std::max<std::int64_t>(spool.total() - spool.in_use(), 0);
        const auto others = std::max<std::int64_t>(spool.in_use() - spool.held(disk_owner) - arriving_held, 0);
        for (const auto& w : spool_waiters) {
            std::int64_t own = 0;
            bool grower = false;
            for (const Arriving* a : growers) {
                if (!same_spool_owner(*a->slot, *w.slot)) continue;
                own += static_cast<std::int64_t>(a->reserved);
                grower = grower || a->slot == w.slot;
            }
            if (!grower) continue;
            const auto need = static_cast<std::int64_t>(w.need);
            if (need <= free + others && own + need <= static_cast<std::int64_t>(limits.spool_per_user)) return;
        }
        Arriving* furthest = nullptr;
        std::int64_t furthest_held = -1;
        for (Arriving* a : growers) {
            const auto held = spool.held(a->slot->in_spool);
            if (held >= furthest_held) {
                furthest = a;
                furthest_held = held;
            }
        }
        furthest->asked = true;
        furthest->asked_bytes = furthest->reserved;
        giving_way += furthest->reserved;
        asks.push_back(furthest->ask);
    }

    // The spool total as the floor leaves it: what the files hold on the
    // disk and the free bytes above the floor. Mutex held.
    void cut_to_disk(std::optional<std::int64_t> disk_room) {
        const auto total = static_cast<std::int64_t>(limits.spool_total);
        std::int64_t room_now = total;
        if (disk_room) room_now = std::clamp<std::int64_t>(*disk_room, 0, total);
        room = static_cast<std::uint64_t>(room_now);
        disk_cut.set(total - room_now, 0);
    }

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
    l.pace_span = std::max(l.pace_span, std::chrono::milliseconds(100));
    return l;
}

}  // namespace

BodyBudget::BodyBudget(BodyBudgetLimits limits, std::shared_ptr<DiskFloor> floor)
    : sh_(std::make_shared<Shared>(sane(limits))) {
    sh_->floor = std::move(floor);
}
BodyBudget::~BodyBudget() = default;

const BodyBudgetLimits& BodyBudget::limits() const noexcept { return sh_->limits; }

std::uint64_t BodyBudget::in_use() const { return static_cast<std::uint64_t>(sh_->total.in_use()); }

std::uint64_t BodyBudget::spool_in_use() const {
    std::lock_guard lock(sh_->mutex);
    return static_cast<std::uint64_t>(sh_->spool.in_use() - sh_->disk_cut.units());
}

std::uint64_t BodyBudget::within_room(std::uint64_t bytes, std::uint64_t least) const {
    return std::max(least, std::min(bytes, sh_->room.load()));
}

void BodyBudget::disk_room(std::optional<std::int64_t> room) {
    std::lock_guard lock(sh_->mutex);
    sh_->cut_to_disk(room);
}

void BodyBudget::make_way() { sh_->make_way(); }

std::uint64_t BodyBudget::retry_spread(std::uint64_t base) { return spread(base); }

std::size_t BodyBudget::spool_waiting() const {
    std::lock_guard lock(sh_->mutex);
    return sh_->spool_waiters.size();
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
      written_(std::exchange(o.written_, 0)),
      retry_after_(o.retry_after_),
      sampled_(o.sampled_),
      share_(std::move(o.share_)),
      total_(std::move(o.total_)),
      spool_(std::move(o.spool_)),
      movable_(std::move(o.movable_)),
      arriving_(std::move(o.arriving_)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        withdraw_move();
        release();
        drop_slot();
        sh_ = std::move(o.sh_);
        slot_ = std::move(o.slot_);
        memory_ = std::exchange(o.memory_, 0);
        spooled_ = std::exchange(o.spooled_, 0);
        written_ = std::exchange(o.written_, 0);
        retry_after_ = o.retry_after_;
        sampled_ = o.sampled_;
        share_ = std::move(o.share_);
        total_ = std::move(o.total_);
        spool_ = std::move(o.spool_);
        movable_ = std::move(o.movable_);
        arriving_ = std::move(o.arriving_);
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
    const std::uint64_t unwritten = spooled_ - std::min(written_, spooled_);
    spool_.release();
    if (sh_ && (unwritten > 0 || written_ > 0)) {
        if (sh_->floor) {
            sh_->floor->spool_promise(-static_cast<std::int64_t>(unwritten));
            sh_->floor->spool_removed(written_);
        }
    }
    spooled_ = 0;
    written_ = 0;
    withdraw_give_way();
}

void BodyBudget::Hold::trim_spool(std::uint64_t bytes) {
    bytes = std::max(bytes, written_);
    if (!sh_ || bytes >= spooled_) return;
    const std::uint64_t back = spooled_ - bytes;
    spool_.set(spool_.units() - static_cast<std::int64_t>(back), spool_.share_units() - static_cast<std::int64_t>(back));
    spooled_ = bytes;
    if (sh_->floor) sh_->floor->spool_promise(-static_cast<std::int64_t>(back));
    if (arriving_) {
        std::lock_guard lock(sh_->mutex);
        arriving_->reserved = bytes;
    }
}

void BodyBudget::Hold::wrote(std::uint64_t bytes) {
    if (!sh_ || bytes == 0) return;
    written_ += bytes;
    if (sh_->floor) sh_->floor->spool_wrote(bytes);
}

void BodyBudget::Hold::offer_give_way(std::function<void()> ask, std::uint64_t arrived,
                                      std::optional<std::uint64_t> declared) {
    if (!slot_ || arriving_) return;
    arriving_ = std::make_shared<Arriving>();
    arriving_->ask = std::move(ask);
    arriving_->slot = slot_.get();
    arriving_->declared = declared;
    const auto now = Steady::now();
    sampled_ = now.time_since_epoch().count();
    std::lock_guard lock(sh_->mutex);
    arriving_->reserved = spooled_;
    arriving_->sample(now, arrived, sh_->limits.pace_span);
    sh_->arriving.push_back(arriving_);
}

void BodyBudget::Hold::progress(std::uint64_t arrived) {
    if (!arriving_) return;
    const auto now = Steady::now();
    const auto span = Steady::duration(sh_->limits.pace_span);
    if (now.time_since_epoch().count() - sampled_ < (span / kSamplesInSpan).count()) return;
    sampled_ = now.time_since_epoch().count();
    std::lock_guard lock(sh_->mutex);
    arriving_->sample(now, arrived, span);
}

void BodyBudget::Hold::withdraw_give_way() {
    if (!arriving_) return;
    {
        std::lock_guard lock(sh_->mutex);
        std::erase(sh_->arriving, arriving_);
        if (arriving_->asked) sh_->giving_way -= arriving_->asked_bytes;
    }
    arriving_.reset();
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
        if (hold.anonymous() && bytes > lim.anonymous) return Refusal{Bound::anonymous, lim.anonymous, true, spread(5)};
        if (bytes > lim.total) return Refusal{Bound::total, lim.total, true, spread(5)};
    }
    if (in_spool) {
        if (bytes > lim.spool_per_user) return Refusal{Bound::spool_share, lim.spool_per_user, true, spread(5)};
        // A user's share is never more than the room there is: all spool
        // files gone, what the floor of free space leaves.
        const auto room = sh_->room.load();
        if (bytes > room && room < lim.spool_total) return Refusal{Bound::disk, room, true, spread(5)};
        if (bytes > lim.spool_total) return Refusal{Bound::spool_total, lim.spool_total, true, spread(5)};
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
    if (auto never = never_fits(hold, memory, true, false)) co_return hold.note(never);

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
                co_return hold.note(Refusal{Bound::share, slot->capacity, false, spread(5)});
            co_return hold.note(Refusal{Bound::anonymous, lim.anonymous, false, spread(5)});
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
        co_return hold.note(Refusal{Bound::total, lim.total, false, spread(5)});
    }
    hold.share_.merge(std::move(share));
    hold.total_.merge(std::move(total));
    hold.settle(memory);
    co_return Refusal{};
}

Task<BodyBudget::Refusal> BodyBudget::raise_spooled(Hold& hold, Runtime& rt, Runtime::Clock::duration wait,
                                                    std::uint64_t bytes, const Event* stop,
                                                    const std::atomic<double>* shown,
                                                    std::optional<std::uint64_t> least) {
    // The room read as the ask is checked: read before, it may have moved
    // by what a look found since, and the ask would never fit.
    if (least) bytes = within_room(bytes, *least);
    if (bytes <= hold.spooled_) co_return Refusal{};
    auto sh = hold.sh_;
    auto slot = hold.slot_;
    const auto& lim = sh->limits;
    if (auto never = never_fits(hold, bytes, false, true)) co_return hold.note(never);
    const auto more = static_cast<std::int64_t>(bytes - hold.spooled_);
    // A body that has begun grows before any other starts: those let in finish.
    const bool grows = hold.spooled_ > 0;
    FairShareLease lease = std::move(sh->spool.try_acquire(slot->in_spool, more, std::nullopt, grows).lease);
    if (!lease && wait > Runtime::Clock::duration::zero()) {
        // Listed while it waits, however the wait ends (its frame may go
        // with it), so that others may be asked to give way.
        struct Listed {
            Shared& sh;
            std::shared_ptr<Arriving> self;
            std::list<SpoolWaiter>::iterator it;
            Listed(Shared& s, Slot* slot, std::uint64_t need, Steady::time_point until, std::shared_ptr<Arriving> a,
                   const std::atomic<double>* shown, bool in_memory)
                : sh(s), self(std::move(a)) {
                std::lock_guard lock(sh.mutex);
                it = sh.spool_waiters.insert(sh.spool_waiters.end(), SpoolWaiter{slot, need, until, shown, in_memory});
                if (self) self->waiting = true;
            }
            ~Listed() {
                std::lock_guard lock(sh.mutex);
                sh.spool_waiters.erase(it);
                if (self) self->waiting = false;
            }
        } listed(*sh, slot.get(), static_cast<std::uint64_t>(more), Steady::now() + wait, hold.arriving_, shown,
                 hold.in_memory() > 0);
        sh->make_way();
        lease = co_await sh->spool.acquire_for(rt, slot->in_spool, wait, more, stop, std::nullopt, grows);
    }
    if (!lease) {
        if (stop && stop->is_set()) co_return Refusal{Bound::stopped, 0, false};
        std::uint64_t retry = 5;
        {
            std::lock_guard lock(sh->mutex);
            retry = sh->spool_wait_estimate(Steady::now());
        }
        if (sh->spool.share_held(slot->in_spool) + more > static_cast<std::int64_t>(lim.spool_per_user))
            co_return hold.note(Refusal{Bound::spool_share, lim.spool_per_user, false, spread(retry)});
        if (sh->room.load() < lim.spool_total)
            co_return hold.note(Refusal{Bound::disk, lim.spool_free_floor, false, spread(retry)});
        co_return hold.note(Refusal{Bound::spool_total, lim.spool_total, false, spread(retry)});
    }
    hold.spool_.merge(std::move(lease));
    hold.spooled_ = bytes;
    if (sh->floor) sh->floor->spool_promise(more);
    if (hold.arriving_) {
        std::lock_guard lock(sh->mutex);
        hold.arriving_->reserved = bytes;
    }
    co_return Refusal{};
}

}  // namespace pagelark::http
