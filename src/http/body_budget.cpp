#include "http/body_budget.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>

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
    Slot(std::string k, std::string o, std::uint64_t cap, bool anon)
        : key(std::move(k)), owner(std::move(o)), capacity(cap), anonymous(anon), sem(static_cast<std::int64_t>(cap)) {}
    std::string key;
    std::string owner;
    std::uint64_t capacity;
    bool anonymous;
    Semaphore sem;
    std::size_t holds = 0;  // under Shared::mutex
};

struct BodyBudget::Shared {
    explicit Shared(const BodyBudgetLimits& l)
        : limits(l),
          anonymous(static_cast<std::int64_t>(l.anonymous)),
          total(static_cast<std::int64_t>(l.total)) {}
    BodyBudgetLimits limits;
    Semaphore anonymous;
    Semaphore total;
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
            s = std::make_shared<Slot>(key, std::move(owner), anonymous ? sh_->limits.per_address : sh_->limits.per_user,
                                       anonymous);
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
      anonymous_(std::move(o.anonymous_)),
      total_(std::move(o.total_)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        keep(0);
        drop_slot();
        sh_ = std::move(o.sh_);
        slot_ = std::move(o.slot_);
        bytes_ = std::exchange(o.bytes_, 0);
        share_ = std::move(o.share_);
        anonymous_ = std::move(o.anonymous_);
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
    total_.shrink_to(static_cast<std::int64_t>(bytes));
    anonymous_.shrink_to(static_cast<std::int64_t>(bytes));
    share_.shrink_to(static_cast<std::int64_t>(std::min(bytes, slot_->capacity)));
    bytes_ = bytes;
}

Task<BodyBudget::Refusal> BodyBudget::raise(Hold& hold, Runtime& rt, Runtime::Clock::duration wait,
                                            std::uint64_t bytes) {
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
    SemaphoreLease share;
    if (share_more > 0) {
        share = co_await slot->sem.acquire_for(rt, wait, share_more);
        if (!share) co_return Refusal{Bound::share, slot->capacity, false};
    }
    SemaphoreLease anonymous;
    if (slot->anonymous) {
        anonymous = co_await sh->anonymous.acquire_for(rt, until - Runtime::Clock::now(), more);
        if (!anonymous) co_return Refusal{Bound::anonymous, lim.anonymous, false};
    }
    auto total = co_await sh->total.acquire_for(rt, until - Runtime::Clock::now(), more);
    if (!total) co_return Refusal{Bound::total, lim.total, false};
    hold.share_.merge(std::move(share));
    hold.anonymous_.merge(std::move(anonymous));
    hold.total_.merge(std::move(total));
    hold.bytes_ = bytes;
    co_return Refusal{};
}

}  // namespace pagelark::http
