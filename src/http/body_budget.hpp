#pragma once
// The bytes that request bodies hold in memory, in shares. Every body counts
// against the total. A signed-in user's bodies count against that user's
// share; those of callers without a sign-in against their address's share
// and against a budget of their own inside the total, so that no number of
// them can take what signed-in users need. A body holds of its share what it
// holds, up to the whole share: a body larger than the share runs alone for
// its owner, with the rest from the total. When a bound is full, the room
// that comes free goes to the waiting owner that holds least (in the total,
// callers without a sign-in count as one owner; in their budget, each
// address), first come within one owner. Built on core/fair_share.hpp;
// light header, no Asio.
#include <cstdint>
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
};

// The key of a client address: IPv6 addresses by their /64 (one client
// commonly has the whole of it), anything else as it is.
std::string address_share_key(std::string_view address);

class BodyBudget {
    struct Shared;
    struct Slot;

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
        std::uint64_t held() const noexcept { return bytes_; }
        // Gives back what is held beyond `bytes`.
        void keep(std::uint64_t bytes);
        void release() { keep(0); }
        // "user 7", "address 203.0.113.9": for log lines.
        const std::string& owner() const noexcept;
        // Charged to an address: the caller has no sign-in.
        bool anonymous() const noexcept;

    private:
        friend class BodyBudget;
        Hold(std::shared_ptr<Shared> sh, std::shared_ptr<Slot> slot);
        void drop_slot() noexcept;
        std::shared_ptr<Shared> sh_;
        std::shared_ptr<Slot> slot_;
        std::uint64_t bytes_ = 0;
        // Of the owner's share: in the total for a user, in the budget of
        // callers without a sign-in for an address.
        FairShareLease share_;
        // An address's bytes in the total, as those of all such callers.
        FairShareLease total_;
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
    // Raises `hold` to `bytes`, waiting at most `wait` in all for room in
    // its owner's share and the total (without a sign-in, its address's
    // share of the anonymous budget first), or until `stop` is set. On a
    // refusal the hold keeps what it had.
    Task<Refusal> raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait, std::uint64_t bytes,
                        const Event* stop = nullptr);

    const BodyBudgetLimits& limits() const noexcept;
    // Bytes held in all, and owners that hold or wait (tests).
    std::uint64_t in_use() const;
    std::size_t owners() const;

private:
    Hold make_hold(std::string key, std::string owner, bool anonymous);
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark::http
