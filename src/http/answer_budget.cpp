#include "http/answer_budget.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"

namespace pagelark::http {

namespace detail {

// One user's share: its builder slots, and the bytes its answers hold (one
// unit while an answer is written, then its unsent text), of which the bound
// of all is charged at most the share.
struct UserShare {
    UserShare(std::int64_t user_id, const AnswerLimits& limits, Semaphore& all_bytes)
        : user(user_id),
          cap(static_cast<std::int64_t>(limits.user_bytes)),
          builders(limits.user_builders),
          bytes(cap),
          charged(all_bytes.try_acquire(0)) {}

    // Adds `delta` to what the bound of all counts of this user's answers
    // (and `admitted`, one unit that bound granted, to the charge), and fits
    // the charge to it.
    void count(std::int64_t delta, SemaphoreLease* admitted = nullptr) {
        std::lock_guard lock(m);
        if (admitted) charged.merge(std::move(*admitted));
        counted += delta;
        const std::int64_t target = std::clamp<std::int64_t>(counted, 0, cap);
        if (charged.units() < target) {
            charged.grow(target - charged.units());
        } else {
            charged.shrink_to(target);
        }
    }

    const std::int64_t user;
    const std::int64_t cap;
    Semaphore builders;
    Semaphore bytes;
    std::mutex m;
    std::int64_t counted = 0;  // units of the user's answers admitted by the bound of all
    SemaphoreLease charged;    // of the bound of all: min(counted, cap)
};

struct BudgetState : std::enable_shared_from_this<BudgetState> {
    explicit BudgetState(const AnswerLimits& l) : limits(l), builders(limits.builders), bytes(limits.bytes) {}

    // The user's share, made on first use and dropped with its last holder.
    std::shared_ptr<UserShare> share_of(std::int64_t user) {
        std::lock_guard lock(m);
        auto& slot = users[user];
        if (auto share = slot.lock()) return share;
        std::shared_ptr<UserShare> share(new UserShare(user, limits, bytes), [self = shared_from_this()](UserShare* p) {
            {
                std::lock_guard lock(self->m);
                // A newer share of the same user may have taken the slot.
                auto it = self->users.find(p->user);
                if (it != self->users.end() && it->second.expired()) self->users.erase(it);
            }
            delete p;
        });
        slot = share;
        return share;
    }
    std::shared_ptr<UserShare> find(std::int64_t user) const {
        std::lock_guard lock(m);
        auto it = users.find(user);
        return it == users.end() ? nullptr : it->second.lock();
    }

    const AnswerLimits limits;
    Semaphore builders;
    Semaphore bytes;
    mutable std::mutex m;
    std::map<std::int64_t, std::weak_ptr<UserShare>> users;
};

}  // namespace detail

namespace {

AnswerLimits sane(AnswerLimits l) {
    l.bytes = std::clamp<std::uint64_t>(l.bytes, 1, std::uint64_t{1} << 50);
    l.user_bytes = std::clamp<std::uint64_t>(l.user_bytes, 1, l.bytes);
    l.builders = std::max(1, l.builders);
    l.user_builders = std::clamp(l.user_builders, 1, l.builders);
    return l;
}

void refuse(const detail::UserShare& share, Runtime::Clock::time_point began, std::string_view waited_for) {
    const double secs = std::chrono::duration<double>(Runtime::Clock::now() - began).count();
    log::get("pagelark_backend::http").warn("large answer refused (503) to user {} after {:.1f} s waiting for {}",
                                            share.user, secs, waited_for);
}

}  // namespace

AnswerLease::~AnswerLease() {
    const auto n = own_.units();
    own_.release();
    user_->count(-n);
}

void AnswerLease::built(std::uint64_t bytes) {
    // Counted before the slots go: the next builder must see these bytes.
    const auto n = static_cast<std::int64_t>(bytes);
    const auto delta = n - own_.units();
    if (delta > 0) {
        own_.grow(delta);
    } else {
        own_.shrink_to(n);
    }
    user_->count(delta);
    builder_.release();
    user_builder_.release();
}

void AnswerLease::released(std::uint64_t bytes) noexcept {
    const auto n = std::min(static_cast<std::int64_t>(bytes), own_.units());
    own_.shrink_to(own_.units() - n);
    user_->count(-n);
}

std::string AnswerLease::holder() const { return fmt::format("user {}", user_->user); }

AnswerBudget::AnswerBudget(const AnswerLimits& limits)
    : s_(std::make_shared<detail::BudgetState>(sane(limits))) {}

Task<std::shared_ptr<AnswerLease>> AnswerBudget::admit(Runtime& rt, std::int64_t user) {
    auto s = s_;
    const auto began = Runtime::Clock::now();
    const auto until = began + s->limits.wait;
    auto left = [until] { return until - Runtime::Clock::now(); };
    auto share = s->share_of(user);
    // A slot before the bytes, the user's before those of all: only answers
    // holding a slot look at the bytes, and each counts its own bytes before
    // it lets the slot go, so a burst cannot pass the bytes before any of it
    // is counted. The answer's own size is not known until it is built: it
    // starts while the others hold less than the bound.
    auto user_builder = co_await share->builders.acquire_for(rt, left());
    if (!user_builder) {
        refuse(*share, began,
               fmt::format("a builder slot of its own ({} of {} taken)", share->builders.in_use(),
                           s->limits.user_builders));
        co_return nullptr;
    }
    auto own = co_await share->bytes.acquire_for(rt, left(), 1);
    if (!own) {
        refuse(*share, began,
               fmt::format("room in its own share ({} bytes held of {})", share->bytes.in_use(),
                           s->limits.user_bytes));
        co_return nullptr;
    }
    auto builder = co_await s->builders.acquire_for(rt, left());
    if (!builder) {
        refuse(*share, began,
               fmt::format("a builder slot ({} of {} taken)", s->builders.in_use(), s->limits.builders));
        co_return nullptr;
    }
    auto room = co_await s->bytes.acquire_for(rt, left(), 1);
    if (!room) {
        refuse(*share, began,
               fmt::format("room in the bound of all ({} bytes counted of {})", s->bytes.in_use(), s->limits.bytes));
        co_return nullptr;
    }
    share->count(1, &room);
    co_return std::make_shared<AnswerLease>(std::move(share), std::move(user_builder), std::move(builder),
                                            std::move(own));
}

int AnswerBudget::building() const { return static_cast<int>(s_->builders.in_use()); }

std::uint64_t AnswerBudget::held() const { return static_cast<std::uint64_t>(s_->bytes.in_use()); }

std::uint64_t AnswerBudget::held(std::int64_t user) const {
    auto share = s_->find(user);
    return share ? static_cast<std::uint64_t>(share->bytes.in_use()) : 0;
}

std::size_t AnswerBudget::users() const {
    std::lock_guard lock(s_->m);
    return s_->users.size();
}

}  // namespace pagelark::http
