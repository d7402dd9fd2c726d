#include "http/body_budget.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/event.hpp"

namespace pagelark::http {

std::string address_share_key(std::string_view address) {
    // Addresses come from the peer or a trusted proxy's header: bounded here
    // all the same, as a key kept while its bodies are read.
    std::string text(address.substr(0, 64));
    in6_addr v6{};
    if (text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
        char out[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(out) + "/64";
    }
    return text;
}

struct BodyBudget::Slot {
    Slot(std::string k, std::string o, std::uint64_t cap, bool anon, FairShare::Owner own)
        : key(std::move(k)), owner(std::move(o)), capacity(cap), anonymous(anon), share(std::move(own)) {}
    std::string key;
    std::string owner;
    std::uint64_t capacity;
    bool anonymous;
    // In the total for a user, in the anonymous budget for an address.
    FairShare::Owner share;
    std::size_t holds = 0;  // under Shared::mutex
};

struct BodyBudget::Shared {
    explicit Shared(const BodyBudgetLimits& l)
        : limits(l),
          anonymous(static_cast<std::int64_t>(l.anonymous)),
          total(static_cast<std::int64_t>(l.total)),
          anonymous_in_total(total.add_owner(static_cast<std::int64_t>(l.anonymous))) {}
    BodyBudgetLimits limits;
    FairShare anonymous;
    FairShare total;
    // Callers without a sign-in, together one owner of the total.
    FairShare::Owner anonymous_in_total;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
};

namespace {

BodyBudgetLimits sane(BodyBudgetLimits l) {
    l.total = std::max<std::uint64_t>(l.total, 1);
    l.per_user = std::clamp<std::uint64_t>(l.per_user, 1, l.total);
    l.anonymous = std::clamp<std::uint64_t>(l.anonymous, 1, std::max<std::uint64_t>(l.total / 2, 1));
    l.per_address = std::clamp<std::uint64_t>(l.per_address, 1, l.anonymous);
    return l;
}

}  // namespace

BodyBudget::BodyBudget(BodyBudgetLimits limits) : sh_(std::make_shared<Shared>(sane(limits))) {}
BodyBudget::~BodyBudget() = default;

const BodyBudgetLimits& BodyBudget::limits() const noexcept { return sh_->limits; }

std::uint64_t BodyBudget::in_use() const { return static_cast<std::uint64_t>(sh_->total.in_use()); }

std::size_t BodyBudget::owners() const {
    std::lock_guard lock(sh_->mutex);
    return sh_->slots.size();
}

BodyBudget::Hold BodyBudget::make_hold(std::string key, std::string owner, bool anonymous) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(sh_->mutex);
        auto& s = sh_->slots[key];
        if (!s) {
            const auto cap = anonymous ? sh_->limits.per_address : sh_->limits.per_user;
            auto& within = anonymous ? sh_->anonymous : sh_->total;
            s = std::make_shared<Slot>(key, std::move(owner), cap, anonymous,
                                       within.add_owner(static_cast<std::int64_t>(cap)));
        }
        ++s->holds;
        slot = s;
    }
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
      bytes_(std::exchange(o.bytes_, 0)),
      share_(std::move(o.share_)),
      total_(std::move(o.total_)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        keep(0);
        drop_slot();
        sh_ = std::move(o.sh_);
        slot_ = std::move(o.slot_);
        bytes_ = std::exchange(o.bytes_, 0);
        share_ = std::move(o.share_);
        total_ = std::move(o.total_);
    }
    return *this;
}

BodyBudget::Hold::~Hold() {
    keep(0);
    drop_slot();
}

void BodyBudget::Hold::drop_slot() noexcept {
    if (!slot_) return;
    std::lock_guard lock(sh_->mutex);
    if (--slot_->holds == 0) sh_->slots.erase(slot_->key);
    slot_.reset();
}

const std::string& BodyBudget::Hold::owner() const noexcept { return slot_->owner; }
bool BodyBudget::Hold::anonymous() const noexcept { return slot_->anonymous; }

void BodyBudget::Hold::keep(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    // The total first: a waiter of this share that is let in finds room there.
    const auto n = static_cast<std::int64_t>(bytes);
    total_.set(n, n);
    share_.set(n, static_cast<std::int64_t>(std::min(bytes, slot_->capacity)));
    bytes_ = bytes;
}

Task<BodyBudget::Refusal> BodyBudget::raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait,
                                            std::uint64_t bytes, const Event* stop) {
    if (bytes <= hold.bytes_) co_return Refusal{};
    auto sh = hold.sh_;
    auto slot = hold.slot_;
    const auto& lim = sh->limits;
    // One that can never fit is refused at once: queued, it would hold back
    // every body behind it for the whole wait.
    if (slot->anonymous && bytes > lim.anonymous) co_return Refusal{Bound::anonymous, lim.anonymous, true};
    if (bytes > lim.total) co_return Refusal{Bound::total, lim.total, true};

    const auto until = Runtime::Clock::now() + wait;
    const auto more = static_cast<std::int64_t>(bytes - hold.bytes_);
    const auto share_more =
        static_cast<std::int64_t>(std::min(bytes, slot->capacity) - std::min(hold.bytes_, slot->capacity));
    auto& within = slot->anonymous ? sh->anonymous : sh->total;
    // What kept it out: its own share when that had no room, else the
    // bound it waited in.
    auto refusal = [&](FairShare& fs, const FairShare::Owner& owner, Bound bound, std::uint64_t size) {
        if (stop && stop->is_set()) return Refusal{Bound::stopped, 0, false};
        if (&owner == &slot->share && fs.share_held(owner) + share_more > static_cast<std::int64_t>(slot->capacity))
            return Refusal{Bound::share, slot->capacity, false};
        return Refusal{bound, size, false};
    };
    auto share = co_await within.acquire_for(rt, slot->share, wait, more, stop, share_more);
    if (!share) {
        co_return slot->anonymous ? refusal(within, slot->share, Bound::anonymous, lim.anonymous)
                                  : refusal(within, slot->share, Bound::total, lim.total);
    }
    FairShareLease total;
    if (slot->anonymous) {
        total = co_await sh->total.acquire_for(rt, sh->anonymous_in_total, until - Runtime::Clock::now(), more, stop);
        if (!total) co_return refusal(sh->total, sh->anonymous_in_total, Bound::total, lim.total);
    }
    hold.share_.merge(std::move(share));
    hold.total_.merge(std::move(total));
    hold.bytes_ = bytes;
    co_return Refusal{};
}

}  // namespace pagelark::http
