#include "http/anonymous_admission.hpp"

#include <algorithm>
#include <utility>

namespace pagelark::http {

namespace {

// A quarter of a second's turns may go at once, and at least one.
constexpr std::uint64_t kBurstPart = 4;

AnonymousAdmission::Clock::duration step_of(std::uint64_t rate) {
    if (rate == 0) return {};
    return std::max<AnonymousAdmission::Clock::duration>(
        std::chrono::duration_cast<AnonymousAdmission::Clock::duration>(std::chrono::seconds(1)) / rate,
        AnonymousAdmission::Clock::duration(1));
}

}  // namespace

AnonymousAdmission::AnonymousAdmission(AnonymousSettings settings)
    : settings_(settings),
      step_(step_of(settings.rate)),
      burst_(step_ * std::max<std::uint64_t>(settings.rate / kBurstPart, 1)) {}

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

AnonymousAdmission::Turn AnonymousAdmission::admit(Clock::time_point now) {
    if (settings_.rate == 0) return {};
    std::lock_guard lock(mu_);
    // Turns not taken while none competed are not saved up past a burst.
    const auto turn = std::max(next_, now - burst_);
    if (!competing_locked(now)) {
        next_ = turn;
        return {};
    }
    if (turn > now + settings_.max_wait) {
        Turn refused{settings_.max_wait, true};
        std::lock_guard held(lines_->mu);
        Lines& l = *lines_;
        ++l.held;
        if (!l.written || now >= *l.written + settings_.line_every) {
            refused.line = std::exchange(l.held, 0);
            l.written = now;
        } else if (!l.armed) {
            // Written when its interval ends, whether or not more come.
            l.armed = true;
            refused.line_after = *l.written + settings_.line_every - now;
        }
        return refused;
    }
    next_ = turn + step_;
    return {std::max(turn - now, Clock::duration::zero()), false};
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
