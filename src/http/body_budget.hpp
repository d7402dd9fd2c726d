#pragma once
// The bytes that request bodies hold, in shares. Every body in memory counts
// against the total. A signed-in user's bodies count against that user's
// share, in memory or in a spool file (a spooled body up to
// `spooled_body`); those of callers without a sign-in, in memory only,
// against their address's share and against a budget of their own inside
// the total, so that no number of them can take what signed-in users need.
// A body holds of its share what it holds, up to the whole share: a body
// larger than the share runs alone for its owner, with the rest from the
// total. When a bound is full, the room that comes free goes to the waiting
// owner that holds least (in the total, callers without a sign-in count as
// one owner; in their budget, each address), first come within one owner.
// While a body waits for room in the total, signed-in bodies still arriving
// in memory are asked to move to spool files, those of the users that hold
// most of the total first, until what waits would fit: so a user's slow
// bodies never keep another's out for longer than a move takes. Built on
// core/fair_share.hpp; light header, no Asio.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
    // What one spooled body of a user counts against the share at most: a
    // body past it is bounded by its route's limit, and a user has only a
    // few that large at once.
    std::uint64_t spooled_body = 16ull << 20;
};

// The key of a client address: IPv6 addresses by their /64 (one client
// commonly has the whole of it), anything else as it is.
std::string address_share_key(std::string_view address);

class BodyBudget {
    struct Shared;
    struct Slot;
    struct Movable;

public:
    explicit BodyBudget(BodyBudgetLimits limits);
    ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // What one body holds; given back when dropped (on any thread).
    class Hold {
    public:
        Hold(Hold&&) noexcept;
        Hold& operator=(Hold&&) noexcept;
        ~Hold();
        // What it holds, in memory or spooled.
        std::uint64_t held() const noexcept { return bytes_; }
        std::uint64_t in_memory() const noexcept { return memory_; }
        // Gives back what is held beyond `bytes`.
        void keep(std::uint64_t bytes);
        void release() { keep(0); }
        // "user 7", "address 203.0.113.9": for log lines.
        const std::string& owner() const noexcept;
        // Charged to an address: the caller has no sign-in.
        bool anonymous() const noexcept;

        // While a signed-in body arrives into memory: `ask` (called at most
        // once, on any thread, with no lock held) asks it to move to a spool
        // file, because others wait for room in the total. Nothing for a
        // caller without a sign-in.
        void offer_move(std::function<void()> ask);
        // It stays where it is (it has arrived, or it moved): no longer asked.
        void withdraw_move();
        // Its bytes are in a spool file now: gives its memory back. A user's
        // body keeps its part of the share (up to `spooled_body`); one of a
        // caller without a sign-in holds nothing while spooled.
        void moved_to_spool();

    private:
        friend class BodyBudget;
        Hold(std::shared_ptr<Shared> sh, std::shared_ptr<Slot> slot);
        void drop_slot() noexcept;
        // Holds `bytes`, `memory` of them in memory, from now on: what it
        // gives back goes to the waiters; growth must have been taken first
        // (BodyBudget::reach).
        void settle(std::uint64_t bytes, std::uint64_t memory);
        std::shared_ptr<Shared> sh_;
        std::shared_ptr<Slot> slot_;
        std::uint64_t bytes_ = 0;
        std::uint64_t memory_ = 0;
        // Of the owner's share: of a user's share for a user, in the budget
        // of callers without a sign-in for an address.
        FairShareLease share_;
        // Its memory in the total (an address's as those of all such callers).
        FairShareLease total_;
        std::shared_ptr<Movable> movable_;
    };

    Hold for_user(std::int64_t user_id);
    Hold for_address(std::string_view address);

    // Which bound kept a body from growing; `stopped`: the wait ended on its
    // stop event (the client is gone) before there was room.
    enum class Bound { none, share, anonymous, total, stopped };
    struct Refusal {
        Bound bound = Bound::none;
        std::uint64_t bound_bytes = 0;  // the size of that bound
        bool never_fits = false;        // refused at once: larger than the bound
        explicit operator bool() const noexcept { return bound != Bound::none; }
    };
    // Raises `hold` to `bytes` in memory (a spooled body read back is
    // raised to its size), waiting at most `wait` in all for room in its
    // owner's share and the total (without a sign-in, its address's share
    // of the anonymous budget first), or until `stop` is set. No wait at
    // all with a `wait` of zero: room now or a refusal. On a refusal the
    // hold keeps what it had.
    Task<Refusal> raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                        const Event* stop = nullptr);
    // The same for a spooled body, whose bytes take no memory: only a
    // user's share is charged.
    Task<Refusal> raise_spooled(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                                const Event* stop = nullptr);

    const BodyBudgetLimits& limits() const noexcept;
    // Bytes held in memory in all, and owners that hold or wait (tests).
    std::uint64_t in_use() const;
    std::size_t owners() const;

private:
    Hold make_hold(std::string key, std::string owner, bool anonymous);
    Task<Refusal> reach(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                        std::uint64_t memory, const Event* stop);
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark::http
