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
// within one owner. While a body waits for room in the total, signed-in
// bodies still arriving in memory are asked to move to spool files, those
// of the users that hold most of the total first, until what waits would
// fit: so a user's slow bodies never keep another's out for longer than a
// move takes.
// Spool files are bounded the same way, apart from memory: a total, cut
// down to what leaves a floor of free space on their volume, and a share of
// it per user (callers without a sign-in together as one). A body read back
// from its file holds memory again and its file until that is removed.
// Built on core/fair_share.hpp; light header, no Asio.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/address_key.hpp"
#include "core/runtime.hpp"
#include "core/fair_share.hpp"
#include "core/task.hpp"

namespace pagelark::http {

struct BodyBudgetLimits {
    std::uint64_t total = 160ull << 20;
    std::uint64_t per_user = 40ull << 20;
    // Inside the total, at most half of it.
    std::uint64_t anonymous = 16ull << 20;
    std::uint64_t per_address = 1ull << 20;
    // Spool files in all, of one user (at most the total), and the free
    // space they leave on their volume.
    std::uint64_t spool_total = 1024ull << 20;
    std::uint64_t spool_per_user = 264ull << 20;
    std::uint64_t spool_free_floor = 1024ull << 20;
};

// The most one raise of a spooled body asks for at once. At the floor of
// free space the spool total still has that much, so that a body waits for
// room rather than being refused at once.
inline constexpr std::uint64_t kSpoolStep = 64 * 1024;

// The key of a client address (core/address_key.hpp).
using pagelark::address_share_key;

class BodyBudget {
    struct Shared;
    struct Slot;
    struct Movable;

public:
    explicit BodyBudget(BodyBudgetLimits limits);
    ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Which bound kept a body from growing; `stopped`: the wait ended on its
    // stop event (the client is gone) before there was room. `disk`: the
    // spool total as the floor of free space cut it down.
    enum class Bound { none, share, anonymous, total, spool_share, spool_total, disk, stopped };
    struct Refusal {
        Bound bound = Bound::none;
        std::uint64_t bound_bytes = 0;  // the size of that bound (of `disk`: the floor)
        bool never_fits = false;        // refused at once: larger than the bound
        explicit operator bool() const noexcept { return bound != Bound::none; }
    };
    // What one body holds; given back when dropped (on any thread).
    class Hold {
    public:
        Hold(Hold&&) noexcept;
        Hold& operator=(Hold&&) noexcept;
        ~Hold();
        // What it holds in memory, and in its spool file.
        std::uint64_t in_memory() const noexcept { return memory_; }
        std::uint64_t spooled() const noexcept { return spooled_; }
        // Gives back what is held in memory beyond `bytes`.
        void keep(std::uint64_t bytes);
        // Gives back all of it, memory and spool.
        void release() {
            keep(0);
            drop_spool();
        }
        // Its spool file is gone: gives back what it held there.
        void drop_spool();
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
        // Holds `memory` from now on: what it gives back goes to the waiters;
        // growth must have been taken first (BodyBudget::raise).
        void settle(std::uint64_t memory);
        std::shared_ptr<Shared> sh_;
        std::shared_ptr<Slot> slot_;
        std::uint64_t memory_ = 0;
        std::uint64_t spooled_ = 0;
        // Of the owner's share: of a user's share for a user, in the budget
        // of callers without a sign-in for an address.
        FairShareLease share_;
        // Its memory in the total (an address's as those of all such callers).
        FairShareLease total_;
        // Its spool file, of the spool total and its owner's share of it.
        FairShareLease spool_;
        std::shared_ptr<Movable> movable_;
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
    // The same for its spool file, within the spool total and its owner's
    // share of it; at most kSpoolStep more at once.
    Task<Refusal> raise_spooled(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                                const Event* stop = nullptr);
    // A body of `bytes` that could never be held in memory (read back too)
    // or in a spool file: what refuses it, before it is read.
    Refusal never_fits(const Hold& hold, std::uint64_t bytes, bool in_memory, bool in_spool) const;
    // The free space on the spool files' volume now: the spool total is cut
    // down to what leaves the floor (held files included), or grows back.
    void disk_free(std::uint64_t free_bytes);

    const BodyBudgetLimits& limits() const noexcept;
    // Bytes held in memory and in spool files in all, the spool total as
    // the free space leaves it, and owners that hold or wait (tests).
    std::uint64_t in_use() const;
    std::uint64_t spool_in_use() const;
    std::uint64_t spool_room() const;
    std::size_t owners() const;

private:
    Hold make_hold(std::string key, std::string owner, bool anonymous);
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark::http
