#include "http/answer_budget.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/keyed_map.hpp"
#include "core/log.hpp"

namespace pagelark::http {

namespace detail {

// One user's owners in the two bounds, and the bytes its answers hold (one
// unit while an answer is written, then its unsent text): all of them count
// against its share, at most the share against the bound of all.
struct UserShare {
    UserShare(std::int64_t user_id, const AnswerLimits& limits, FairShare& all_builders, FairShare& all_bytes)
        : user(user_id),
          cap(static_cast<std::int64_t>(limits.user_bytes)),
          builders(all_builders.add_owner(limits.user_builders)),
          bytes(all_bytes.add_owner(cap)),
          charged(all_bytes.try_acquire(bytes, 0).lease) {}

    // Adds `delta` to the user's bytes (and `admitted`, the unit both bounds
    // granted a new answer, to the charge), and fits the charge to them.
    void count(std::int64_t delta, FairShareLease* admitted = nullptr) {
        std::lock_guard lock(m);
        if (admitted) charged.merge(std::move(*admitted));
        counted += delta;
        charged.set(std::clamp<std::int64_t>(counted, 0, cap), std::max<std::int64_t>(counted, 0));
    }

    const std::int64_t user;
    const std::int64_t cap;
    const FairShare::Owner builders;
    const FairShare::Owner bytes;
    std::mutex m;              // taken before the fair shares', never inside them
    std::int64_t counted = 0;  // bytes of the user's admitted answers
    FairShareLease charged;    // of the bound of all min(counted, cap), of the share all
};

struct BudgetState {
    explicit BudgetState(const AnswerLimits& l)
        : limits(l), builders(limits.builders), bytes(static_cast<std::int64_t>(limits.bytes)) {}

    // The user's owners, made on first use and dropped with its last holder
    // or waiter: the fair shares know owners, not user ids.
    std::shared_ptr<UserShare> share_of(std::int64_t user) {
        return users.take(user, [&] { return std::make_shared<UserShare>(user, limits, builders, bytes); });
    }
    std::shared_ptr<UserShare> find(std::int64_t user) { return users.find(user); }

    const AnswerLimits limits;
    FairShare builders;
    FairShare bytes;
    KeyedMap<std::int64_t, UserShare> users;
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

AnswerLease::~AnswerLease() { user_->count(-std::exchange(bytes_, 0)); }

void AnswerLease::built(std::uint64_t bytes) {
    // Counted before the slot goes: the next builder must see these bytes.
    const auto n = static_cast<std::int64_t>(bytes);
    user_->count(n - std::exchange(bytes_, n));
    builder_.release();
}

void AnswerLease::released(std::uint64_t bytes) noexcept {
    const auto n = std::min(static_cast<std::int64_t>(bytes), bytes_);
    bytes_ -= n;
    user_->count(-n);
}

std::string AnswerLease::holder() const { return fmt::format("user {}", user_->user); }

AnswerBudget::AnswerBudget(const AnswerLimits& limits)
    : s_(std::make_shared<detail::BudgetState>(sane(limits))) {}

Task<std::shared_ptr<AnswerLease>> AnswerBudget::admit(Runtime& rt, std::int64_t user, const Event* stop) {
    auto s = s_;
    const auto began = Runtime::Clock::now();
    const auto until = began + s->limits.wait;
    auto left = [until] { return until - Runtime::Clock::now(); };
    auto share = s->share_of(user);
    // A slot before the bytes: only answers holding a slot look at the
    // bytes, and each counts its own bytes before it lets the slot go, so a
    // burst cannot pass the bytes before any of it is counted. The answer's
    // own size is not known until it is built: it starts while the user's
    // and all the others hold less than their bounds.
    auto builder = co_await s->builders.acquire_for(rt, share->builders, left(), 1, stop);
    if (!builder) {
        if (stop && stop->is_set()) co_return nullptr;
        const auto own = s->builders.held(share->builders);
        if (own >= s->limits.user_builders) {
            refuse(*share, began,
                   fmt::format("a builder slot of its own ({} of {} taken)", own, s->limits.user_builders));
        } else {
            refuse(*share, began,
                   fmt::format("a builder slot ({} of {} taken)", s->builders.in_use(), s->limits.builders));
        }
        co_return nullptr;
    }
    auto room = co_await s->bytes.acquire_for(rt, share->bytes, left(), 1, stop);
    if (!room) {
        if (stop && stop->is_set()) co_return nullptr;
        const auto own = s->bytes.share_held(share->bytes);
        if (own >= share->cap) {
            refuse(*share, began,
                   fmt::format("room in its own share ({} bytes held of {})", own, s->limits.user_bytes));
        } else {
            refuse(*share, began,
                   fmt::format("room in the bound of all ({} bytes counted of {})", s->bytes.in_use(),
                               s->limits.bytes));
        }
        co_return nullptr;
    }
    share->count(1, &room);
    co_return std::make_shared<AnswerLease>(std::move(share), std::move(builder));
}

int AnswerBudget::building() const { return static_cast<int>(s_->builders.in_use()); }

std::uint64_t AnswerBudget::held() const { return static_cast<std::uint64_t>(s_->bytes.in_use()); }

std::uint64_t AnswerBudget::held(std::int64_t user) const {
    auto share = s_->find(user);
    return share ? static_cast<std::uint64_t>(s_->bytes.share_held(share->bytes)) : 0;
}

std::size_t AnswerBudget::users() const { return s_->users.size(); }

}  // namespace pagelark::http
