#include "http/anonymous_admission.hpp"

#include <algorithm>
#include <utility>

#include "core/event.hpp"
#include "core/fair_share.hpp"

namespace pagelark::http {

namespace {

// A quarter of a second's turns (at least one) may go at once, beside the
// one due now.
constexpr std::uint64_t kBurstPart = 4;

std::uint64_t units_of(std::uint64_t rate) { return std::max<std::uint64_t>(rate / kBurstPart, 1) + 1; }

// Each unit held for the time the rate takes for them all, so the rate
// holds over any stretch longer than that.
AnonymousAdmission::Clock::duration hold_of(std::uint64_t rate) {
    if (rate == 0) return {};
    using D = AnonymousAdmission::Clock::duration;
    const D step = std::max<D>(std::chrono::duration_cast<D>(std::chrono::seconds(1)) / rate, D(1));
    return step * static_cast<D::rep>(units_of(rate));
}

}  // namespace

// The bucket, and the one owner of its units: callers without a sign-in
// together, first come first served among them.
struct AnonymousAdmission::Turns {
    explicit Turns(std::uint64_t n) : units(static_cast<std::int64_t>(n)), fair(units), owner(fair.add_owner(units)) {}
    const std::int64_t units;
    FairShare fair;
    const FairShare::Owner owner;
    // When the last unit given back was due: a turn granted by it holds on
    // from then, so a late timer does not stretch the turns after it.
    std::mutex mu;
    Clock::time_point freed_due{};
};

AnonymousAdmission::AnonymousAdmission(AnonymousSettings settings)
    : settings_(settings),
      hold_(hold_of(settings.rate)),
      turns_(std::make_shared<Turns>(units_of(settings.rate))) {}

AnonymousAdmission::~AnonymousAdmission() = default;

void AnonymousAdmission::SignedIn::end(Clock::time_point now) {
    if (auto* a = std::exchange(a_, nullptr)) a->signed_in_ended(now);
}

AnonymousAdmission::SignedIn AnonymousAdmission::signed_in(Clock::time_point now) {
    std::lock_guard lock(mu_);
    ++signed_in_;
    last_signed_in_ = now;
    return SignedIn(this);
}

void AnonymousAdmission::signed_in_ended(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (signed_in_ > 0) --signed_in_;
    last_signed_in_ = std::max(last_signed_in_.value_or(now), now);
}

bool AnonymousAdmission::competing_locked(Clock::time_point now) const {
    if (signed_in_ > 0) return true;
    return last_signed_in_ && now < *last_signed_in_ + settings_.window;
}

bool AnonymousAdmission::competing(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    return competing_locked(now);
}

bool AnonymousAdmission::holds(Clock::time_point now) const { return settings_.rate != 0 && competing(now); }

std::size_t AnonymousAdmission::waiting() const { return turns_->fair.waiting(); }

// Turns are taken only while signed-in work competes: none is saved up
// while none does, past the bucket's one burst.
Task<AnonymousAdmission::Turn> AnonymousAdmission::take(Runtime& rt, const Event* gone) {
    Turn turn;
    if (!holds(Clock::now())) co_return turn;
    auto& t = *turns_;
    FairShareLease lease = std::move(t.fair.try_acquire(t.owner).lease);
    if (!lease) {
        turn.waited = true;
        lease = co_await t.fair.acquire_for(rt, t.owner, settings_.max_wait, 1, gone);
    }
    if (!lease) {
        if (!gone || !gone->is_set()) refuse(turn, Clock::now());
        co_return turn;
    }
    const auto now = Clock::now();
    auto due = now + hold_;
    if (turn.waited) {
        std::lock_guard lock(t.mu);
        due = std::min(due, t.freed_due + hold_);
    }
    auto kept = std::make_shared<FairShareLease>(std::move(lease));
    rt.post_after(std::max(due - now, Clock::duration::zero()), [turns = turns_, kept, due] {
        {
            std::lock_guard lock(turns->mu);
            turns->freed_due = std::max(turns->freed_due, due);
        }
        kept->release();
    });
    co_return turn;
}

void AnonymousAdmission::refuse(Turn& turn, Clock::time_point now) {
    turn.refused = true;
    std::lock_guard held(lines_->mu);
    Lines& l = *lines_;
    ++l.held;
    if (!l.written || now >= *l.written + settings_.line_every) {
        turn.line = std::exchange(l.held, 0);
        l.written = now;
    } else if (!l.armed) {
        // Written when its interval ends, whether or not more come.
        l.armed = true;
        turn.line_after = *l.written + settings_.line_every - now;
    }
}

AnonymousAdmission::HeldLine AnonymousAdmission::held_line() const {
    return [lines = lines_](Clock::time_point now) -> std::uint64_t {
        std::lock_guard lock(lines->mu);
        lines->armed = false;
        if (lines->held == 0) return 0;
        lines->written = now;
        return std::exchange(lines->held, 0);
    };
}

}  // namespace pagelark::http
