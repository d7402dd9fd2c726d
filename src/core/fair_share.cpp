#include "core/fair_share.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <set>
#include <tuple>
#include <vector>

namespace pagelark {

namespace detail {

struct FairOwner;

// The waiting owners in their turn's order, each keyed as it stood at its
// last change: a grant or an admission looks at the first, not at them all.
struct TurnKey {
    std::int64_t held;
    double usage;
    std::uint64_t ticket;
};
struct TurnOrder {
    bool operator()(const FairOwner* a, const FairOwner* b) const;
};
using TurnSet = std::set<FairOwner*, TurnOrder>;
// The waiting owners by how long each has waited for a turn: since its next
// waiter came or its last turn, whichever is later.
using AgeKey = std::tuple<std::chrono::steady_clock::time_point, std::uint64_t, FairOwner*>;

// Under the state's mutex, all of it.
struct FairGroup {
    explicit FairGroup(std::int64_t l) : limit(l) {}
    std::int64_t limit;
    std::int64_t held = 0;       // of the total, by all its owners
    std::size_t members = 0;     // its owners that hold or wait
    std::size_t waiting = 0;     // its owners that wait
    TurnSet turns;               // its owners whose next waiter fits their share
    std::size_t at = 0;          // its place among the groups with such owners
};

struct FairOwner : std::enable_shared_from_this<FairOwner> {
    FairOwner(std::int64_t s, std::shared_ptr<FairGroup> g) : share(s), group(std::move(g)) {}
    std::int64_t share;
    std::shared_ptr<FairGroup> group;
    std::int64_t held = 0;        // of the total
    std::int64_t share_held = 0;  // of its share
    struct Queued {
        std::uint64_t ticket;  // arrival, across owners
        WaiterPtr waiter;
        std::chrono::steady_clock::time_point since{};  // when it joined
    };
    std::deque<Queued> queue;
    // Counted among the parties that hold or wait, and those that wait.
    bool active = false;
    bool waits = false;
    // Its place in the state's list of owners with waiters.
    std::size_t at = 0;
    // In its turn order (the state's, or its group's) under `key`; out of
    // it, the node it had, kept so that moving in and out allocates nothing.
    bool in_turns = false;
    TurnKey key{};
    TurnSet::node_type spare;
    // Units held over the recent past (unit-seconds, halved every half-life),
    // scaled to the state's epoch `usage_epoch`, as of `usage_at`.
    double usage = 0;
    std::uint32_t usage_epoch = 0;
    std::chrono::steady_clock::time_point usage_at{};
    // When each of its leases began, and how long its leases lasted of late
    // (seconds, a moving mean; none given back yet: unknown).
    std::multiset<std::chrono::steady_clock::time_point> holds;
    double hold_mean = std::numeric_limits<double>::infinity();
    // Its last turn, and its place among the owners by age.
    std::chrono::steady_clock::time_point served_at{};
    bool in_ages = false;
    AgeKey age_key{};
    std::set<AgeKey>::node_type age_spare;
};

bool TurnOrder::operator()(const FairOwner* a, const FairOwner* b) const {
    if (a->key.held != b->key.held) return a->key.held < b->key.held;
    if (a->key.usage != b->key.usage) return a->key.usage < b->key.usage;
    if (a->key.ticket != b->key.ticket) return a->key.ticket < b->key.ticket;
    return a < b;
}

struct FairShareState final : WaitQueue {
    using Steady = std::chrono::steady_clock;
    // How long what an owner held counts for its turn: halved
    // every so many seconds; and below how much of it an owner that holds
    // none is still a newcomer to the room kept for one. The half-life is
    // longer than the round of turns of a crowd of accounts whose statements
    // hang (30 accounts at a pool of 10 each get one every 9 s or so), so
    // they stay past it between their turns and the room stays for a user
    // who comes; a light user's short statements keep it well below.
    static constexpr double kHalfLife = 30.0;
    static constexpr double kNewcomerUsage = 2.0;
    // Usage is scaled to an epoch that moves on every so many half-lives.
    static constexpr int kEpochHalves = 32;
    // An owner whose leases are given back within this (of late,
    // and none it holds now is older) keeps one unit free for a party that
    // comes rather than a share of the parties: whoever comes waits no
    // longer than that for the next, and a lone owner's quick calls do not
    // leave half the total idle. One unknown yet, or holding long, keeps
    // the larger room, so that statements that hang do not take it all.
    static constexpr double kQuickHold = 0.5;

    explicit FairShareState(std::int64_t units) : total(units), available(units) {}
    std::int64_t total;
    std::int64_t available;  // below zero after a forced growth or a smaller total
    FairShare::Measures measures;
    // Whether leases are tracked (a newcomer's room, which depends on how
    // long they last): read without the mutex as a lease is granted.
    std::atomic<bool> tracks{false};
    std::uint64_t next_ticket = 0;
    std::size_t queued = 0;
    std::size_t growing = 0;  // queued waiters that grow what their owner holds
    // Queued waiters that ask other than one unit: with none, the first in
    // turn holds least and asks as little as any, so none within its part
    // is behind one past it.
    std::size_t odd_sized = 0;
    // Owners that hold or wait and those that wait, a group counted once.
    std::size_t parties = 0;
    std::size_t waiting_parties = 0;
    // Owners with waiters (in no order), scanned only where the order of
    // turns depends on more than what each holds (growth, or a first in turn
    // past its part while another may be within it).
    std::vector<std::shared_ptr<FairOwner>> waiting;
    std::set<AgeKey> ages;
    // Owners without a group whose next waiter fits their share, in turn;
    // groups with such owners.
    TurnSet turns;
    std::vector<FairGroup*> groups;
    Steady::time_point epoch_start = Steady::now();
    std::uint32_t epoch = 0;

    static std::int64_t party_held(const FairOwner& o) { return o.group ? o.group->held : o.held; }

    // The share of each of n parties that hold or wait, with one share's
    // worth left for another that comes.
    std::int64_t part_of(std::int64_t of, std::size_t n) const {
        return std::max<std::int64_t>(1, of / static_cast<std::int64_t>(n + 1));
    }
    std::size_t parties_with(const FairOwner& o) const {
        const bool counted = o.group ? o.group->members > 0 : o.active;
        return parties + (counted ? 0 : 1);
    }

    // ---- what an owner held lately ----

    double halves_at(Steady::time_point t) const {
        return std::chrono::duration<double>(t - epoch_start).count() / kHalfLife;
    }
    double usage_in_epoch(const FairOwner& o) const {
        const auto behind = epoch - o.usage_epoch;
        if (behind == 0) return o.usage;
        return behind >= 16 ? 0.0 : std::ldexp(o.usage, -kEpochHalves * static_cast<int>(behind));
    }
    // What `o` has held, up to `now`, scaled to the epoch.
    double usage_to(const FairOwner& o, Steady::time_point now) const {
        double u = usage_in_epoch(o);
        if (o.held > 0 && now > o.usage_at)
            u += static_cast<double>(o.held) * kHalfLife / std::numbers::ln2 *
                 (std::exp2(halves_at(now)) - std::exp2(std::max(halves_at(o.usage_at), -4.0 * kEpochHalves)));
        return u;
    }
    void accrue(FairOwner& o, Steady::time_point now) {
        roll(now);
        o.usage = usage_to(o, now);
        o.usage_epoch = epoch;
        o.usage_at = now;
    }
    // A newcomer to the room kept for one: it held little of late.
    bool newcomer(const FairOwner& o) const {
        const auto now = Steady::now();
        return usage_to(o, now) < kNewcomerUsage * std::exp2(halves_at(now));
    }
    // Whether `o` gives back what it takes quickly (kQuickHold).
    bool quick(const FairOwner& o) const {
        if (!(o.hold_mean < kQuickHold)) return false;
        return o.holds.empty() ||
               std::chrono::duration<double>(Steady::now() - *o.holds.begin()).count() < kQuickHold;
    }
    // A lease of `o` begins (the room kept depends on how long they last).
    bool track(FairOwner& o, std::int64_t units, Steady::time_point at) {
        if (units <= 0 || measures.newcomer_room <= 0) return false;
        o.holds.insert(at);
        return true;
    }
    // A tracked lease begun `at` is given back (or, `ended` false, merged
    // into another of the owner's).
    void untrack(FairOwner& o, Steady::time_point at, bool ended) {
        if (auto it = o.holds.find(at); it != o.holds.end()) o.holds.erase(it);
        if (!ended) return;
        const double lasted = std::chrono::duration<double>(Steady::now() - at).count();
        o.hold_mean = std::isfinite(o.hold_mean) ? 0.75 * o.hold_mean + 0.25 * lasted : lasted;
    }

    // A new epoch: every waiting owner's key scaled down alike, anew.
    void roll(Steady::time_point now) {
        const auto span = std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double>(kHalfLife * kEpochHalves));
        if (now - epoch_start < span) return;
        while (now - epoch_start >= span) {
            epoch_start += span;
            ++epoch;
        }
        for (const auto& o : waiting) {
            o->usage = usage_in_epoch(*o);
            o->usage_epoch = epoch;
            place(*o);
        }
    }

    // ---- the order of turns ----

    TurnSet& turns_of(FairOwner& o) { return o.group ? o.group->turns : turns; }
    static bool share_fits_own(const FairOwner& o, const Waiter& w) {
        return w.owner_units <= 0 || o.share_held + w.owner_units <= o.share;
    }
    // Takes `o` out of its turn order, while its key is the one it went in with.
    void unplace(FairOwner& o) {
        if (!o.in_turns) return;
        o.spare = turns_of(o).extract(&o);
        o.in_turns = false;
    }
    // Puts `o` in its turn order as it stands now, or out of it.
    // Its place among the owners by age; kept where its key stays (what it
    // holds changed, not its next waiter nor its last turn).
    void place_by_age(FairOwner& o) {
        if (o.queue.empty()) {
            if (std::exchange(o.in_ages, false)) o.age_spare = ages.extract(o.age_key);
            return;
        }
        const auto& head = o.queue.front();
        const AgeKey key{std::max(head.since, o.served_at), head.ticket, &o};
        if (o.in_ages) {
            if (key == o.age_key) return;
            o.age_spare = ages.extract(o.age_key);
        }
        o.in_ages = true;
        o.age_key = key;
        if (o.age_spare) {
            o.age_spare.value() = key;
            ages.insert(std::move(o.age_spare));
        } else {
            ages.insert(key);
        }
    }
    void place(FairOwner& o) {
        auto& set = turns_of(o);
        unplace(o);
        place_by_age(o);
        if (!o.queue.empty() && share_fits_own(o, *o.queue.front().waiter)) {
            o.key = {o.held, usage_in_epoch(o), o.queue.front().ticket};
            if (o.spare) set.insert(std::move(o.spare));
            else set.insert(&o);
            o.in_turns = true;
        }
        if (auto* g = o.group.get()) {
            const bool listed = g->at < groups.size() && groups[g->at] == g;
            if (!g->turns.empty() && !listed) {
                g->at = groups.size();
                groups.push_back(g);
            } else if (g->turns.empty() && listed) {
                groups[g->at] = groups.back();
                groups[g->at]->at = g->at;
                groups.pop_back();
            }
        }
    }
    void list_waiting(FairOwner& o) {
        o.at = waiting.size();
        waiting.push_back(o.shared_from_this());
    }
    void unlist_waiting(FairOwner& o) {
        if (o.at >= waiting.size() || waiting[o.at].get() != &o) return;
        const auto at = o.at;
        if (at + 1 != waiting.size()) {
            waiting[at] = std::move(waiting.back());
            waiting[at]->at = at;
        }
        waiting.pop_back();
    }

    // Whether `o` may take `units` more of the total (`share_units` of its
    // own share) as the bounds stand now: its share and its group's part.
    bool share_fits_locked(const FairOwner& o, std::int64_t units, std::int64_t share_units) const {
        if (share_units > 0 && o.share_held + share_units > o.share) return false;
        if (units <= 0) return true;
        if (o.group && o.group->held + units > o.group->limit) return false;
        return true;
    }

    // Whether `o` would stay within the share of each party that holds or
    // waits, one share left for another, once `joining` waits too.
    bool within_part_locked(const FairOwner& o, std::int64_t units, const FairOwner* joining) const {
        std::size_t n = parties_with(o);
        if (joining && joining != &o && (!joining->group || joining->group != o.group)) {
            const bool counted = joining->group ? joining->group->members > 0 : joining->active;
            if (!counted) ++n;
        }
        return party_held(o) + units <= part_of(total, n);
    }

    // Whose turn it is: of the owners whose next waiter fits in its share,
    // growth first; then the oldest of those that have waited the age bound;
    // then the one whose party holds least, then the one that holds least,
    // then the one that held least lately, then the one whose waiter came
    // first, those within the part of each party (counting `joining`)
    // before those past it; with `within_only`, only they are named.
    FairOwner* next_locked(const FairOwner* joining = nullptr, bool within_only = false) const {
        if (growing > 0) {
            FairOwner* growing_next = nullptr;
            for (const auto& o : waiting) {
                const auto& head = o->queue.front();
                if (!head.waiter->grows || !share_fits_locked(*o, head.waiter->units, head.waiter->owner_units))
                    continue;
                if (!growing_next || before(*o, *growing_next)) growing_next = o.get();
            }
            if (growing_next) return growing_next;
        }
        if (auto* old = aged_locked()) return old;
        FairOwner* best = first_in_turn();
        if (!best || odd_sized == 0 || within_part(*best, joining)) return best;
        FairOwner* best_within = nullptr;
        for (const auto& o : waiting) {
            const auto& head = o->queue.front();
            if (!share_fits_locked(*o, head.waiter->units, head.waiter->owner_units) || !within_part(*o, joining))
                continue;
            if (!best_within || before(*o, *best_within)) best_within = o.get();
        }
        return best_within || within_only ? best_within : best;
    }
    bool within_part(const FairOwner& o, const FairOwner* joining) const {
        return within_part_locked(o, std::max<std::int64_t>(o.queue.front().waiter->units, 0), joining);
    }
    // Whether `o`'s next waiter goes first by its age: it has waited the
    // bound, and what keeps it out is units still held, not the newcomer's
    // room, which age does not take.
    bool goes_first_by_age(const FairOwner& o, Steady::time_point cutoff) const {
        if (!o.in_ages || std::get<0>(o.age_key) > cutoff) return false;
        const auto& w = *o.queue.front().waiter;
        const auto units = std::max<std::int64_t>(w.units, 0);
        if (!share_fits_locked(o, units, w.owner_units)) return false;
        return units > available || fits_locked(o, units);
    }
    Steady::time_point age_cutoff() const {
        const auto now = Steady::now();
        return now - std::min(measures.age_bound, now.time_since_epoch());
    }
    // The oldest owner that goes first by its age; none otherwise.
    FairOwner* aged_locked() const {
        const auto cutoff = age_cutoff();
        for (const auto& [since, ticket, o] : ages) {
            if (since > cutoff) break;
            if (goes_first_by_age(*o, cutoff)) return o;
        }
        return nullptr;
    }
    // Whether `next`, put before `o` as it asks, keeps it out: one that
    // grows, holds no more, or has waited long enough to go first.
    bool holds_back(const FairOwner& o, const FairOwner& next) const {
        if (next.queue.front().waiter->grows || !holds_less(o, next)) return true;
        return goes_first_by_age(next, age_cutoff());
    }
    // The first of the turn orders: the owners without a group, and of each
    // group its first owner whose next waiter fits the group's part.
    FairOwner* first_in_turn() const {
        FairOwner* best = turns.empty() ? nullptr : *turns.begin();
        for (const auto* g : groups) {
            if (g->held >= g->limit) continue;  // full: its heads all ask for units
            for (auto* m : g->turns) {
                const auto units = m->queue.front().waiter->units;
                if (units > 0 && g->held + units > g->limit) continue;
                if (!best || before(*m, *best)) best = m;
                break;
            }
        }
        return best;
    }
    // The one that holds `o` back as it asks for `units`: one past its share
    // never holds back one within it.
    const FairOwner* ahead_of_locked(const FairOwner& o, std::int64_t units) const {
        return next_locked(&o, within_part_locked(o, units, &o));
    }
    // Whether `a` comes before `b` by what each holds and held lately alone.
    bool holds_less(const FairOwner& a, const FairOwner& b) const {
        const auto pa = party_held(a), pb = party_held(b);
        if (pa != pb) return pa < pb;
        if (a.held != b.held) return a.held < b.held;
        return usage_in_epoch(a) < usage_in_epoch(b);
    }
    bool before(const FairOwner& a, const FairOwner& b) const {
        if (holds_less(a, b)) return true;
        if (holds_less(b, a)) return false;
        return a.queue.front().ticket < b.queue.front().ticket;
    }

    // The newcomer's room: a party that holds some, or an owner that held
    // much of late, leaves a part of the parties there are free, or one unit
    // where it is alone and its leases are quick; at most the resource's
    // room. Beside other parties the part stays kept however quick an
    // owner's leases were: a user whose reads were quick may start saves
    // that hold long, and several such would take the total before their
    // holds show.
    bool fits_locked(const FairOwner& o, std::int64_t units) const {
        std::int64_t keep = 0;
        if (units > 0 && measures.newcomer_room > 0 && (party_held(o) > 0 || !newcomer(o))) {
            const std::size_t n = parties_with(o);
            keep = std::min(measures.newcomer_room, n <= 1 && quick(o) ? 1 : part_of(total, n));
        }
        return units <= available - keep;
    }

    void take(FairOwner& o, std::int64_t units, std::int64_t share_units) {
        const auto now = Steady::now();
        accrue(o, now);
        if (units > 0) o.served_at = now;
        available -= units;
        o.held += units;
        o.share_held += share_units;
        if (o.group) o.group->held += units;
        count(o);
    }

    // Keeps the counts of parties that hold or wait in step with `o`.
    void count(FairOwner& o) {
        const bool active = o.held > 0 || !o.queue.empty();
        const bool waits = !o.queue.empty();
        if (active != o.active) {
            o.active = active;
            if (!o.group || (active ? o.group->members++ == 0 : --o.group->members == 0)) {
                if (active) ++parties;
                else --parties;
            }
        }
        if (waits != o.waits) {
            o.waits = waits;
            if (!o.group || (waits ? o.group->waiting++ == 0 : --o.group->waiting == 0)) {
                if (waits) ++waiting_parties;
                else --waiting_parties;
            }
        }
    }

    bool take_locked(std::int64_t) override { return false; }  // every waiter names its owner

    bool admit_locked(const Waiter& w) override {
        auto& o = *static_cast<FairOwner*>(w.owner);
        const auto units = std::max<std::int64_t>(w.units, 0);
        const auto share_units = std::max<std::int64_t>(w.owner_units, 0);
        if (units == 0 && share_units == 0) return true;
        if (w.grows) {
            // Held back by growth only: its own first asks and others' come after it.
            if (!o.queue.empty() && o.queue.front().waiter->grows) return false;
            if (!share_fits_locked(o, units, share_units) || !fits_locked(o, units)) return false;
            if (const auto* next = next_locked(); next && next->queue.front().waiter->grows && !holds_less(o, *next))
                return false;
            take(o, units, share_units);
            if (!o.queue.empty()) place(o);
            return true;
        }
        if (!o.queue.empty() || !share_fits_locked(o, units, share_units) || !fits_locked(o, units)) return false;
        // One put before it holds no more, or grows what it holds, and waits
        // for units still held.
        if (const auto* next = ahead_of_locked(o, units); next && holds_back(o, *next)) return false;
        take(o, units, share_units);
        return true;
    }

    void join_locked(WaiterPtr w) override {
        auto& o = *static_cast<FairOwner*>(w->owner);
        if (o.queue.empty()) list_waiting(o);
        if (w->grows) ++growing;
        if (w->units != 1) ++odd_sized;
        // Growth goes ahead of the owner's first asks, after its other growth.
        auto at = o.queue.end();
        if (w->grows)
            at = std::find_if(o.queue.begin(), o.queue.end(), [](const auto& q) { return !q.waiter->grows; });
        // Its place in the order of turns is its head's: one that joins
        // behind the head leaves it where it is.
        const bool new_head = at == o.queue.begin();
        o.queue.insert(at, {next_ticket++, std::move(w), Steady::now()});
        ++queued;
        count(o);
        if (new_head) place(o);
    }

    // Bookkeeping once `o`'s line lost a waiter.
    void left(FairOwner& o, const Waiter& w) {
        --queued;
        if (w.grows) --growing;
        if (w.units != 1) --odd_sized;
        if (o.queue.empty()) unlist_waiting(o);
        count(o);
        place(o);
    }

    void leave_locked(const WaiterPtr& w) override {
        auto& o = *static_cast<FairOwner*>(w->owner);
        auto it = std::find_if(o.queue.begin(), o.queue.end(), [&](const auto& q) { return q.waiter == w; });
        if (it == o.queue.end()) return;
        // Out of the order while its key still names the head it had.
        unplace(o);
        o.queue.erase(it);
        left(o, *w);
    }

    void grant_locked(std::vector<WaiterPtr>& woken) override {
        while (auto* o = next_locked()) {
            auto& head = o->queue.front();
            const auto units = std::max<std::int64_t>(head.waiter->units, 0);
            if (!fits_locked(*o, units)) return;
            // Out of the order before what it holds changes its key.
            unplace(*o);
            auto w = std::move(head.waiter);
            o->queue.pop_front();
            take(*o, units, std::max<std::int64_t>(w->owner_units, 0));
            w->state = Waiter::State::Granted;
            left(*o, *w);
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
        unplace(o);
        for (auto it = o.queue.begin(); it != o.queue.end();) {
            if (!refuses_locked(*it->waiter)) {
                ++it;
                continue;
            }
            it->waiter->state = Waiter::State::TimedOut;
            if (it->waiter->grows) --growing;
            if (it->waiter->units != 1) --odd_sized;
            woken.push_back(std::move(it->waiter));
            it = o.queue.erase(it);
            --queued;
        }
        if (o.queue.empty()) unlist_waiting(o);
        count(o);
        place(o);
    }

    void ungrant_locked(const Waiter& w) override {
        auto& o = *static_cast<FairOwner*>(w.owner);
        take(o, -std::max<std::int64_t>(w.units, 0), -std::max<std::int64_t>(w.owner_units, 0));
        if (!o.queue.empty()) place(o);
    }

    // New bounds: `change` (under the mutex) refuses whom they keep out for
    // good and tells whether anything changed; then whom they make room for
    // is let in.
    template <class Change>
    void rebound(Change&& change) {
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard lock(mutex);
            if (!change(woken)) return;
            grant_locked(woken);
        }
        resume_waiters(woken);
    }

    // Moves what `o` holds by the deltas and lets in whom that makes room
    // for; `ended`, a tracked lease begun then is given back.
    void adjust(FairOwner& o, std::int64_t units, std::int64_t share_units,
                std::optional<Steady::time_point> ended = std::nullopt) {
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard lock(mutex);
            if (ended) untrack(o, *ended, true);
            take(o, units, share_units);
            if (!o.queue.empty()) place(o);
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
        since_ = o.since_;
        tracked_ = std::exchange(o.tracked_, false);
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
    if (std::exchange(other.tracked_, false)) {
        std::lock_guard lock(s_->mutex);
        s_->untrack(*other.owner_, other.since_, false);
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
    std::optional<std::chrono::steady_clock::time_point> ended;
    if (std::exchange(tracked_, false)) ended = since_;
    if (units > 0 || share_units > 0 || ended) s->adjust(*owner, -units, -share_units, ended);
}

FairShare::Awaiter::Awaiter(std::shared_ptr<FairShareState> s, std::shared_ptr<FairOwner> owner, Runtime& rt,
                            std::int64_t units, std::int64_t share_units,
                            std::optional<Runtime::Clock::duration> limit, const Event* stop, bool grows)
    : WaitAwaiter(std::move(s), rt, units, limit, stop), owner_ref_(std::move(owner)) {
    owner_ = owner_ref_.get();
    owner_units_ = share_units;
    grows_ = grows;
}

FairShareLease FairShare::Awaiter::await_resume() {
    if (!granted()) return {};
    auto s = std::static_pointer_cast<FairShareState>(q_);
    FairShareLease lease(s, owner_ref_, std::max<std::int64_t>(units_, 0), std::max<std::int64_t>(owner_units_, 0));
    if (!s->tracks.load(std::memory_order_relaxed)) return lease;
    std::lock_guard lock(s->mutex);
    lease.since_ = FairShareState::Steady::now();
    lease.tracked_ = s->track(*owner_ref_, lease.units_, lease.since_);
    return lease;
}

FairShare::FairShare(std::int64_t total) : s_(std::make_shared<FairShareState>(total)) {}

FairShare::Owner FairShare::add_owner(std::int64_t share, const Group& group) const {
    Owner o;
    o.o_ = std::make_shared<FairOwner>(share, group.g_);
    return o;
}

FairShare::Group FairShare::add_group(std::int64_t limit) const {
    Group g;
    g.g_ = std::make_shared<detail::FairGroup>(limit);
    return g;
}

void FairShare::set_group_limit(const Group& group, std::int64_t limit) {
    if (!group.g_) return;
    s_->rebound([&](std::vector<detail::WaiterPtr>&) { return std::exchange(group.g_->limit, limit) != limit; });
}

void FairShare::set_measures(const Measures& m) {
    s_->rebound([&](std::vector<detail::WaiterPtr>&) {
        const bool same = s_->measures.newcomer_room == m.newcomer_room && s_->measures.age_bound == m.age_bound;
        s_->measures = m;
        s_->tracks.store(m.newcomer_room > 0, std::memory_order_relaxed);
        return !same;
    });
}

bool FairShare::past_share(const Owner& owner, std::int64_t units) const {
    std::lock_guard lock(s_->mutex);
    const auto& o = *owner.o_;
    if (!o.queue.empty() || !s_->share_fits_locked(o, units, units)) return true;
    // What is left is the newcomer's room where its party holds some or
    // held much of late: its own part is taken.
    const bool fresh = FairShareState::party_held(o) == 0 && s_->newcomer(o);
    return s_->measures.newcomer_room > 0 && !fresh && !s_->fits_locked(o, units);
}

FairShare::Attempt FairShare::try_acquire(const Owner& owner, std::int64_t units,
                                          std::optional<std::int64_t> share_units, bool grows) {
    Attempt a;
    detail::Waiter probe;
    probe.grows = grows;
    probe.units = units;
    probe.owner = owner.o_.get();
    probe.owner_units = share_units.value_or(units);
    std::lock_guard lock(s_->mutex);
    if (s_->admit_locked(probe)) {
        a.lease = FairShareLease(s_, owner.o_, std::max<std::int64_t>(units, 0),
                                 std::max<std::int64_t>(probe.owner_units, 0));
        a.lease.since_ = FairShareState::Steady::now();
        a.lease.tracked_ = s_->track(*owner.o_, a.lease.units_, a.lease.since_);
        return a;
    }
    const auto& o = *owner.o_;
    a.share_full = !o.queue.empty() || !s_->share_fits_locked(o, units, probe.owner_units);
    const auto* next = s_->ahead_of_locked(o, std::max<std::int64_t>(units, 0));
    a.total_full = !s_->fits_locked(o, units) || (next && next != &o && s_->holds_back(o, *next));
    return a;
}

FairShare::Awaiter FairShare::make_awaiter(Runtime& rt, const Owner& owner,
                                           std::optional<Runtime::Clock::duration> limit, std::int64_t units,
                                           std::optional<std::int64_t> share_units, const Event* stop,
                                           bool grows) {
    return Awaiter(s_, owner.o_, rt, units, share_units.value_or(units), limit, stop, grows);
}

FairShare::Awaiter FairShare::acquire(Runtime& rt, const Owner& owner, std::int64_t units,
                                      std::optional<std::int64_t> share_units) {
    return make_awaiter(rt, owner, std::nullopt, units, share_units, nullptr, false);
}

FairShare::Awaiter FairShare::acquire_for(Runtime& rt, const Owner& owner, Runtime::Clock::duration limit,
                                          std::int64_t units, const Event* stop,
                                          std::optional<std::int64_t> share_units, bool grows) {
    return make_awaiter(rt, owner, limit, units, share_units, stop, grows);
}

void FairShare::set_total(std::int64_t units) {
    s_->rebound([&](std::vector<detail::WaiterPtr>& woken) {
        const bool shrank = units < s_->total;
        s_->available += units - s_->total;
        s_->total = units;
        // From the back: an owner whose line empties leaves the list.
        for (auto i = s_->waiting.size(); shrank && i-- > 0;) s_->refuse_unfit_locked(*s_->waiting[i], woken);
        return true;
    });
}

void FairShare::set_share(const Owner& owner, std::int64_t share) {
    s_->rebound([&](std::vector<detail::WaiterPtr>& woken) {
        if (std::exchange(owner.o_->share, share) == share) return false;
        s_->refuse_unfit_locked(*owner.o_, woken);
        return true;
    });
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
