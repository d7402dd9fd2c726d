#pragma once
// The bytes that request bodies hold, in shares: in memory, and in spool
// files. Every body in memory counts against the total. A signed-in user's
// bodies in memory count against that user's share; those of callers
// without a sign-in against their address's share and against a budget of
// their own inside the total, so that no number of them can take what
// signed-in users need. A body holds of its share what it holds, up to the
// whole share: a body larger than the share runs alone for its owner, with
// the rest from the total. When a bound is full, the room that comes free
// goes to the waiting owner that holds least (in the total, callers without
// a sign-in count as one owner; in their budget, each address), first come
// within one owner, those within total / (owners + 1) of the total before
// those past it (a large body read back). While a body waits for room in the total, signed-in
// bodies still arriving in memory are asked to move to spool files, those
// of the users that hold most of the total first, until what waits would
// fit: so a user's slow bodies never keep another's out for longer than a
// move takes.
// Spool files are bounded the same way, apart from memory: a total, cut
// down to the room the floor of free space on their volume leaves
// (core/disk_floor.hpp), and a share of it per user (callers without a
// sign-in together as one), never more than that room. A body with a length
// takes its whole room in its file when it starts, so that the bodies let
// in can finish; one without takes it as it grows, before any other body
// takes its first room, and when every such body still arriving waits to
// grow with no room coming, the one of the owner that holds most gives
// way. When one finds no room, bodies of other owners still
// arriving that would not finish within its wait at their pace, and that
// have shown a slower pace than it has, give way, those that would take
// longest first (one that has sent nothing waits its turn). A body read
// back from its file holds
// memory again and its file until that is removed.
// Built on core/fair_share.hpp; light header, no Asio.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/address_key.hpp"
#include "core/runtime.hpp"
#include "core/fair_share.hpp"
#include "core/task.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http {

struct BodyBudgetLimits {
    std::uint64_t total = 160ull << 20;
    std::uint64_t per_user = 40ull << 20;
    // Inside the total, at most half of it.
    std::uint64_t anonymous = 16ull << 20;
    std::uint64_t per_address = 1ull << 20;
    // Spool files in all, of one user (at most the total), and the free
    // space they leave on their volume (kept by the DiskFloor, named here
    // for the refusals).
    std::uint64_t spool_total = 1024ull << 20;
    std::uint64_t spool_per_user = 264ull << 20;
    std::uint64_t spool_free_floor = 1024ull << 20;
    // A spooled body's pace, for when it would be whole, is what it brought
    // over this long (what came before is its past); one that has not been
    // arriving for a quarter of it is not judged yet. The server takes a
    // quarter of its rate window.
    std::chrono::milliseconds pace_span = std::chrono::seconds(4);
};

// The key of a client address (core/address_key.hpp).
using pagelark::address_share_key;

class BodyBudget {
    struct Shared;
    struct Slot;
    struct Movable;
    struct Arriving;
    struct SpoolWaiter;

public:
    // With a floor, spool files promise their room to it and the room there
    // is follows disk_room(); without, their total alone bounds them.
    explicit BodyBudget(BodyBudgetLimits limits, std::shared_ptr<DiskFloor> floor = {});
    ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Which bound kept a body from growing; `stopped`: the wait ended on its
    // stop event (the client is gone) before there was room. `disk`: the
    // spool total as the floor of free space cut it down. `gave_way`: a
    // spooled body asked to make room for one that found none.
    enum class Bound { none, share, anonymous, total, spool_share, spool_total, disk, gave_way, stopped };
    struct Refusal {
        Bound bound = Bound::none;
        // The size of that bound: of `disk`, the floor, or for one that
        // never fits the room the floor leaves.
        std::uint64_t bound_bytes = 0;
        bool never_fits = false;  // refused at once: larger than the bound
        // Seconds for the Retry-After: about when room may come, spread so
        // that the bodies refused together do not come back together.
        std::uint64_t retry_after = 5;
        explicit operator bool() const noexcept { return bound != Bound::none; }
    };
    // What one body holds; given back when dropped (on any thread).
    class Hold {
    public:
        Hold(Hold&&) noexcept;
        Hold& operator=(Hold&&) noexcept;
        ~Hold();
        // What it holds in memory, and in its spool file (of that, what has
        // been written).
        std::uint64_t in_memory() const noexcept { return memory_; }
        std::uint64_t spooled() const noexcept { return spooled_; }
        std::uint64_t spool_written() const noexcept { return written_; }
        // Gives back what is held in memory beyond `bytes`.
        void keep(std::uint64_t bytes);
        // Gives back all of it, memory and spool.
        void release() {
            keep(0);
            drop_spool();
        }
        // Its spool file is gone: gives back what it held there (and stops
        // being asked to give way).
        void drop_spool();
        // Gives back what it holds in its spool file beyond `bytes` (never
        // what has been written): a body without a length, once whole.
        void trim_spool(std::uint64_t bytes);
        // `bytes` more of its spool file written (within what it holds there).
        void wrote(std::uint64_t bytes);
        // The Retry-After of its last refusal, and one to keep (the server's
        // own refusal before a raise).
        std::uint64_t retry_after() const noexcept { return retry_after_; }
        void refused(const Refusal& refusal) noexcept { retry_after_ = refusal.retry_after; }

        // While its body arrives into its spool file: `ask` (called at most
        // once, on any thread, with no lock held) asks it to give way to a
        // body that finds no room. `arrived` of `declared` (none: no length)
        // are there; progress() tells how far it has come since, for the pace
        // at which it would finish.
        void offer_give_way(std::function<void()> ask, std::uint64_t arrived,
                            std::optional<std::uint64_t> declared);
        void progress(std::uint64_t arrived);
        void withdraw_give_way();
        // "user 7", "address 203.0.113.9": for log lines.
        const std::string& owner() const noexcept;
        // Charged to an address: the caller has no sign-in.
        bool anonymous() const noexcept;

        // While a signed-in body arrives into memory: `ask` (called at most
        // once, on any thread, with no lock held) asks it to move to a spool
        // file, because others wait for room in the bound it names: the
        // total, or its user's share (a body of that user read back).
        // Nothing for a caller without a sign-in.
        void offer_move(std::function<void(Bound)> ask);
        // It stays where it is (it has arrived, or it moved): no longer asked.
        void withdraw_move();
        // Its bytes are in a spool file now (charged there with
        // raise_spooled): gives its memory back.
        void moved_to_spool();

    private:
        friend class BodyBudget;
        Hold(std::shared_ptr<Shared> sh, std::shared_ptr<Slot> slot);
        void drop_slot() noexcept;
        Refusal note(Refusal r) noexcept {
            retry_after_ = r.retry_after;
            return r;
        }
        // Holds `memory` from now on: what it gives back goes to the waiters;
        // growth must have been taken first (BodyBudget::raise).
        void settle(std::uint64_t memory);
        std::shared_ptr<Shared> sh_;
        std::shared_ptr<Slot> slot_;
        std::uint64_t memory_ = 0;
        std::uint64_t spooled_ = 0;
        std::uint64_t written_ = 0;
        std::uint64_t retry_after_ = 5;
        // When progress() last handed a sample over (steady clock ticks).
        std::int64_t sampled_ = 0;
        // Of the owner's share: of a user's share for a user, in the budget
        // of callers without a sign-in for an address.
        FairShareLease share_;
        // Its memory in the total (an address's as those of all such callers).
        FairShareLease total_;
        // Its spool file, of the spool total and its owner's share of it.
        FairShareLease spool_;
        std::shared_ptr<Movable> movable_;
        std::shared_ptr<Arriving> arriving_;
    };

    Hold for_user(std::int64_t user_id);
    Hold for_address(std::string_view address);

    // Raises `hold` to `bytes` in memory, waiting at most `wait` in all for
    // room in its owner's share and the total (without a sign-in, its
    // address's share of the anonymous budget first), or until `stop` is
    // set. No wait at all with a `wait` of zero: room now or a refusal. On a
    // refusal the hold keeps what it had.
    Task<Refusal> raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                        const Event* stop = nullptr);
    // The same for its spool file, within the spool total (as the floor
    // cuts it) and its owner's share of it; what it takes is promised to
    // the floor. While it waits, bodies of others that have shown a slower
    // pace than `shown` (bytes a second, kept current by the caller; none:
    // it has sent nothing) may be asked to give way. With `least`, `bytes`
    // is as much as the body may bring (one without a length): it asks for
    // that within the room there is as it asks, and for at least `least`.
    Task<Refusal> raise_spooled(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                                const Event* stop = nullptr, const std::atomic<double>* shown = nullptr,
                                std::optional<std::uint64_t> least = std::nullopt);
    // What such an ask comes to now.
    std::uint64_t within_room(std::uint64_t bytes, std::uint64_t least) const;
    // A body of `bytes` that could never be held in memory (read back too)
    // or in a spool file (more than its user's share or the room there is):
    // what refuses it, before it is read.
    Refusal never_fits(const Hold& hold, std::uint64_t bytes, bool in_memory, bool in_spool) const;
    // The room of the spool files on their volume now, as the DiskFloor
    // counts it (DiskFloor::spool_room; none: not known): the spool total is
    // cut down to it, or grows back.
    void disk_room(std::optional<std::int64_t> room);
    // Asks bodies to give way to the spooled bodies that wait (called when
    // one starts to wait, and again while any waits, as paces change).
    void make_way();

    // A Retry-After of about `base` seconds, spread over [base, 2 base] so
    // that bodies refused together do not come back together.
    static std::uint64_t retry_spread(std::uint64_t base);

    const BodyBudgetLimits& limits() const noexcept;
    // Bytes held in memory and in spool files in all, and owners that hold
    // or wait (tests).
    std::uint64_t in_use() const;
    std::uint64_t spool_in_use() const;
    std::size_t owners() const;
    // Spooled bodies waiting for room.
    std::size_t spool_waiting() const;

private:
    Hold make_hold(std::string key, std::string owner, bool anonymous);
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark::http
