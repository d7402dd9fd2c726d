#include "services/accounts/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "core/address_key.hpp"
#include "core/keyed_hash.hpp"
#include "core/log.hpp"
#include "error.hpp"

namespace pagelark::services {

namespace {

// A window idle this long is dropped (the longest window callers give).
constexpr double kIdleKeyAge = 3600;
// A key's failures are kept this long after its newest. Dropping a key that
// keeps failing sooner would let it escape its lock; a lock that has ended
// counts as no failure at all, so one kept longer changes nothing.
constexpr double kCountingIdle = 86400;
// A line is due at the first count, then once a minute while counts wait.
constexpr double kLineEvery = 60;

double system_wall_seconds() noexcept {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? s : 0;
}

spdlog::logger& limits_log() { return log::get("pagelark_backend::services::rate_limit"); }

}  // namespace

// ---------------------------------------------------------------- NoRoomLog

void NoRoomLog::refused(double now) {
    std::lock_guard lock(mutex_);
    ++refused_;
    if (now - written_ >= kLineEvery) write_locked(now);
}

void NoRoomLog::due(double now) {
    std::lock_guard lock(mutex_);
    if (refused_ > 0 && now - written_ >= kLineEvery) write_locked(now);
}

void NoRoomLog::write_locked(double now) {
    limits_log().warn("{}: every entry refuses, {} {} since the last such line", table_, std::exchange(refused_, 0),
                      what_);
    written_ = now;
}

double wall_seconds(const Clock& clock) noexcept {
    double s = std::chrono::duration<double>(clock.now_utc().time_since_epoch()).count();
    return s > 0 ? s : 0;
}

std::uint64_t retry_delay_seconds(double remaining) noexcept {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (!(remaining > 0)) return 1;  // also NaN
    double whole = std::floor(remaining);
    // 2^64 is the first double above the range.
    if (whole >= 18446744073709551616.0) return kMax;
    auto v = static_cast<std::uint64_t>(whole);
    return v == kMax ? kMax : v + 1;
}

// --------------------------------------------------------------- LimiterClock

LimiterClock::LimiterClock() : now_(system_wall_seconds) {}
LimiterClock::LimiterClock(const Clock& clock) : now_([&clock] { return wall_seconds(clock); }) {}
LimiterClock::LimiterClock(WallSecondsFn now) : now_(std::move(now)) {}

// ---------------------------------------------------------------- RateLimiter

namespace {

constexpr std::string_view kAddressMark = ":ip:";

// The route a key counts for: the text before `:ip:` or `:u:<id>`; none
// for a key of neither form.
std::string_view route_of(std::string_view key) {
    if (auto at = key.find(kAddressMark); at != std::string_view::npos) return key.substr(0, at);
    if (signed_in_limit_key(key)) return key.substr(0, key.rfind(":u:"));
    return {};
}

bool signed_in_window(std::string_view key) {
    return key.find(kAddressMark) == std::string_view::npos && signed_in_limit_key(key);
}

// The bound of the signed-in users' windows: the keys' length only. Their
// keys are as many as the accounts and routes that use them.
MapBound unbounded(MapBound bound) {
    bound.entries = MapBound::kNone;
    return bound;
}

// The sign-in's two steps, which take a quarter of the keys each.
constexpr std::array<std::string_view, 2> kSignInRoutes{"login", "login2fa"};

// The calls of newcomers counted by address, in this window and the one
// before, as small counters under a keyed hash (a count-min sketch): each
// address reads the least of its cells, so its count is never below its
// true one and is above it only where others' calls share all its cells.
// The count over the last window is this one's and the one before's in the
// part of it that the last window still covers. Counters stop at 255.
class NewcomerCounts {
public:
    static constexpr std::size_t kCells = std::size_t{1} << 20;

    NewcomerCounts() : key_(HashKey::random()), now_(kCells), before_(kCells) {}

    // Counts a call of `key` when its count over the last window stays
    // within `limit` with it; answers whether it did.
    bool add(std::string_view key, double now, double window, std::uint64_t limit) {
        if (now - started_ >= window) {
            // A window has passed: this one's counts become the one before's,
            // or none when two have.
            if (now - started_ >= 2 * window) std::fill(now_.begin(), now_.end(), 0);
            now_.swap(before_);
            std::fill(now_.begin(), now_.end(), 0);
            started_ = now;
        }
        const std::uint64_t h = keyed_hash(key_, key);
        const std::uint64_t a = h & 0xffffffffu, b = (h >> 32) | 1;
        std::array<std::size_t, kProbes> cells{};
        std::uint8_t least_now = kMax, least_before = kMax;
        for (std::size_t i = 0; i < kProbes; ++i) {
            cells[i] = static_cast<std::size_t>((a + i * b) % kCells);
            least_now = std::min(least_now, now_[cells[i]]);
            least_before = std::min(least_before, before_[cells[i]]);
        }
        const double covered = std::clamp(1 - (now - started_) / window, 0.0, 1.0);
        const double count = least_now + least_before * covered;
        if (count + 1 > static_cast<double>(std::min<std::uint64_t>(limit, kMax)) || least_now == kMax) return false;
        // Only the cells at the least rise: the others already count more.
        for (auto c : cells)
            if (now_[c] == least_now) ++now_[c];
        return true;
    }

private:
    static constexpr std::size_t kProbes = 3;
    static constexpr std::uint8_t kMax = 255;

    HashKey key_;
    std::vector<std::uint8_t> now_;
    std::vector<std::uint8_t> before_;
    double started_ = -1e300;
};

}  // namespace

// The windows of callers without a sign-in split by route: a route's full
// windows fill only its own part, and a newcomer that finds it full is judged
// by the part's window shared by such newcomers.
class RateLimiter::Parts {
public:
    // The newcomers' shared window of a part, and what it judged since its
    // last line.
    struct Newcomers {
        std::mutex mutex;
        // The sign-in's steps: each newcomer's calls counted by its address,
        // so that one let in keeps a count of its own however full the part.
        std::unique_ptr<NewcomerCounts> own;
        std::uint64_t own_in = 0;
        std::deque<double> stamps;
        std::uint64_t let_in = 0;
        std::uint64_t refused = 0;
        std::uint64_t limit = 0;  // of the last newcomer judged, for the line
        std::uint64_t window = 0;
        double written = -1e300;  // the last line's time

        // A newcomer that found its part full: let in by its own count where
        // the part keeps them, else counted in the shared window of
        // `kNewcomerShare` times its limit; the refusal when that is full.
        std::optional<LimitRefusal> judge(std::string_view key, const std::string& route, double now,
                                          std::uint64_t route_limit, std::uint64_t window_secs) {
            const double span = static_cast<double>(window_secs);
            const std::uint64_t shared = route_limit > kNewcomerStamps / kNewcomerShare
                                             ? kNewcomerStamps
                                             : route_limit * kNewcomerShare;
            std::lock_guard lock(mutex);
            limit = shared;
            window = window_secs;
            // A sign-in's typo and its retry are two calls of the address's
            // own, never the flood's shared window.
            if (own && route_limit > 0 && own->add(key, now, span, route_limit)) {
                ++own_in;
                write_due_locked(route, now);
                return std::nullopt;
            }
            const double cutoff = now - span;
            while (!stamps.empty() && stamps.front() <= cutoff) stamps.pop_front();
            std::optional<LimitRefusal> refusal;
            if (stamps.size() < shared) {
                stamps.push_back(now);
                ++let_in;
            } else {
                // The stamp that must leave for one more to fit.
                const double leaves = shared == 0 ? now : stamps[stamps.size() - shared];
                refusal = LimitRefusal{retry_delay_seconds(leaves + span - now), RefusalCause::no_room};
                ++refused;
            }
            write_due_locked(route, now);
            return refusal;
        }
        void write_due(const std::string& route, double now) {
            std::lock_guard lock(mutex);
            write_due_locked(route, now);
        }

    private:
        // At once for the first count, then once a minute while counts wait.
        void write_due_locked(const std::string& route, double now) {
            if (own_in + let_in + refused == 0 || now - written < kLineEvery) return;
            limits_log().warn(
                "rate-limit windows of {}: every entry of its part is in its window; {} new keys let in by their own "
                "counts, {} let in and {} refused by its newcomers' shared window ({} per {} s) since the last such "
                "line",
                route, std::exchange(own_in, 0), std::exchange(let_in, 0), std::exchange(refused, 0), limit, window);
            written = now;
        }
    };
    struct Part {
        // `own_counts`: its newcomers are counted by address first.
        Part(MapBound bound, bool own_counts) : windows(bound) {
            if (own_counts) newcomers.own = std::make_unique<NewcomerCounts>();
        }
        Windows windows;
        Newcomers newcomers;
    };

    // `named`: routes with a part of a quarter each; the rest split into
    // `parts` parts for the routes as they come.
    Parts(MapBound bound, std::span<const std::string_view> named, std::size_t parts) {
        const bool bounded = bound.entries != MapBound::kNone;
        std::size_t rest = bound.entries;
        routes_.reserve(named.size() + parts);
        named_bound_ = bounded ? std::max<std::size_t>(1, bound.entries / 4) : bound.entries;
        for (auto route : named) {
            routes_.emplace_back(route);
            parts_.push_back(std::make_unique<Part>(part(bound, named_bound_), true));
            if (bounded) rest -= std::min(rest, bound.entries / 4);
        }
        named_ = named.size();
        part_bound_ = bounded ? std::max<std::size_t>(1, rest / parts) : rest;
        for (std::size_t i = 0; i < parts; ++i)
            parts_.push_back(std::make_unique<Part>(part(bound, part_bound_), false));
    }

    // The part of `route`, by its place.
    std::size_t of(std::string_view route) {
        {
            std::shared_lock lock(mutex_);
            if (auto found = known(route)) return *found;
        }
        std::unique_lock lock(mutex_);
        if (auto found = known(route)) return *found;
        if (routes_.size() == parts_.size()) {
            shared_last_ = true;
            return parts_.size() - 1;
        }
        routes_.emplace_back(route);
        return routes_.size() - 1;
    }
    Part& at(std::size_t i) { return *parts_[i]; }
    // The name of a part in the lines.
    std::string name(std::size_t i) const {
        std::shared_lock lock(mutex_);
        return name_locked(i);
    }

    // Each part's line, when its newcomers' counts wait and it is due.
    void write_due(double now) {
        std::vector<std::pair<Part*, std::string>> given;
        {
            std::shared_lock lock(mutex_);
            for (std::size_t i = 0; i < routes_.size(); ++i) given.emplace_back(parts_[i].get(), name_locked(i));
        }
        for (auto& [p, label] : given) p->newcomers.write_due(label, now);
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& p : parts_) n += p->windows.size();
        return n;
    }
    std::uint64_t visited() const {
        std::uint64_t n = 0;
        for (const auto& p : parts_) n += p->windows.visited();
        return n;
    }
    std::size_t bound(std::string_view route) const {
        std::shared_lock lock(mutex_);
        for (std::size_t i = 0; i < named_; ++i)
            if (routes_[i] == route) return named_bound_;
        return part_bound_;
    }

private:
    static MapBound part(MapBound bound, std::size_t entries) {
        bound.entries = entries;
        return bound;
    }
    std::optional<std::size_t> known(std::string_view route) const {
        for (std::size_t i = 0; i < routes_.size(); ++i)
            if (routes_[i] == route) return i;
        return std::nullopt;
    }
    std::string name_locked(std::size_t i) const {
        std::string name = routes_[i].empty() ? std::string("keys of no route") : routes_[i];
        if (i + 1 == parts_.size() && shared_last_) name += " and the routes past the parts";
        return name;
    }

    std::vector<std::unique_ptr<Part>> parts_;
    std::size_t named_ = 0;
    std::size_t named_bound_ = 0;
    std::size_t part_bound_ = 0;
    mutable std::shared_mutex mutex_;
    // The route of each of `parts_` given out, in order; never more than
    // there are parts.
    std::vector<std::string> routes_;
    bool shared_last_ = false;
};

RateLimiter::RateLimiter(MapBound bound)
    : anonymous_(std::make_unique<Parts>(bound, kSignInRoutes, kAddressRouteParts)),
      signed_in_(std::make_unique<Windows>(unbounded(bound))) {}
RateLimiter::RateLimiter(const Clock& clock, MapBound bound)
    : LimiterClock(clock),
      anonymous_(std::make_unique<Parts>(bound, kSignInRoutes, kAddressRouteParts)),
      signed_in_(std::make_unique<Windows>(unbounded(bound))) {}
RateLimiter::RateLimiter(WallSecondsFn now, MapBound bound)
    : LimiterClock(std::move(now)),
      anonymous_(std::make_unique<Parts>(bound, kSignInRoutes, kAddressRouteParts)),
      signed_in_(std::make_unique<Windows>(unbounded(bound))) {}
RateLimiter::~RateLimiter() = default;

std::size_t RateLimiter::key_count() const { return anonymous_->size() + signed_in_->size(); }
std::uint64_t RateLimiter::visited() const { return anonymous_->visited() + signed_in_->visited(); }
std::size_t RateLimiter::part_bound(std::string_view key) const {
    return signed_in_window(key) ? MapBound::kNone : anonymous_->bound(route_of(key));
}

void RateLimiter::write_due_lines() {
    anonymous_->write_due(now_());
}

void RateLimiter::check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
    if (auto refused = count(key, limit, window_secs)) throw rate_limit_error(refused->delay);
}

std::optional<LimitRefusal> RateLimiter::count(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
    const double now = now_();
    const double window = static_cast<double>(window_secs);
    std::uint64_t refused_delay = 0;
    auto idle = [idle_before = now - kIdleKeyAge](const std::vector<double>& stamps) {
        return stamps.empty() || stamps.back() < idle_before;
    };
    // A full window refuses until enough of its stamps have left it, and is
    // kept for that long, though never past the time it would be idle; one of
    // limit 0 keeps no count to lose.
    auto full_until = [&](const std::vector<double>& stamps) {
        if (limit == 0 || stamps.size() < limit) return 0.0;
        return std::min(stamps[stamps.size() - limit] + window, stamps.back() + kIdleKeyAge);
    };
    auto record = [&](std::vector<double>& stamps) {
        const double cutoff = now - window;
        stamps.erase(stamps.begin(),
                     std::find_if(stamps.begin(), stamps.end(), [cutoff](double t) { return t > cutoff; }));
        if (limit == 0 || stamps.size() >= limit) {
            const double oldest = stamps.empty() ? now : stamps.front();
            refused_delay = retry_delay_seconds(oldest + window - now);
            return;
        }
        stamps.push_back(now);
    };
    // A window of a part with a bound is kept until its newest stamp leaves
    // it: one pushed out sooner would come back empty, and addresses that
    // take turns would each start afresh.
    auto live_until = [&](const std::vector<double>& stamps) {
        if (stamps.empty()) return 0.0;
        return stamps.back() + std::min(window, kIdleKeyAge);
    };
    if (signed_in_window(key)) {
        // Its table has no bound: the key always finds room.
        signed_in_->with_hold(std::string(key), now, record, idle, full_until);
    } else {
        const std::size_t at = anonymous_->of(route_of(key));
        Parts::Part& part = anonymous_->at(at);
        if (part.windows.with_hold(std::string(key), now, record, idle, live_until))
            return part.newcomers.judge(key, anonymous_->name(at), now, limit, window_secs);
    }
    if (refused_delay != 0) return LimitRefusal{refused_delay, RefusalCause::limit};
    return std::nullopt;
}

// ---------------------------------------------------------------- LoginAttemptLimiter

void LoginAttemptLimiter::check(const std::vector<std::string>& keys) {
    if (auto refused = refusal(keys)) throw login_attempts_error(refused->delay);
}

std::optional<LimitRefusal> LoginAttemptLimiter::refusal(const std::vector<std::string>& keys) {
    const double now = now_();
    for (const auto& key : keys) {
        std::optional<double> no_room;
        auto e = table(key).use(key, now, no_room);
        if (e && e->locked_until > now) return LimitRefusal{retry_delay_seconds(e->locked_until - now)};
        // A name that found no account and no room is tried uncounted (its
        // failure count says so); an account's failures must be counted
        // before any is tried.
        if (no_room && !unknown_name_key(key)) {
            no_room_.refused(now);
            return LimitRefusal{retry_delay_seconds(*no_room - now), RefusalCause::no_room};
        }
    }
    return std::nullopt;
}

void LoginAttemptLimiter::record_failure(std::string_view key, std::uint32_t threshold, double lock_secs) {
    if (auto refused = count_failure(key, threshold, lock_secs)) throw login_attempts_error(refused->delay);
}

std::optional<LimitRefusal> LoginAttemptLimiter::count_failure(std::string_view key, std::uint32_t threshold,
                                                               double lock_secs) {
    const double now = now_();
    auto update = [&](Entry& e) {
        e.last_failure = now;
        if (e.locked_until > 0 && now >= e.locked_until) {
            // The lock has ended: a new series begins with this failure.
            e.failures = 1;
            e.locked_until = threshold <= 1 ? now + lock_secs : 0;
            return;
        }
        if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
        if (e.failures >= threshold) e.locked_until = now + lock_secs;
    };
    // In the order of their last use: the idle go oldest first; a lock in
    // force stays until it ends.
    auto no_room = table(key).with_hold(
        std::string(key), now, update,
        [idle_before = now - kCountingIdle](const Entry& e) { return e.last_failure < idle_before; },
        [](const Entry& e) { return e.locked_until; });
    if (no_room) {
        // Guesses at a name with no account reach nothing, and the address's
        // window of its route has judged the call: answered as the wrong
        // password it is, never as tries too many.
        if (unknown_name_key(key)) {
            names_uncounted_.refused(now);
            return std::nullopt;
        }
        no_room_.refused(now);
        return LimitRefusal{retry_delay_seconds(*no_room - now), RefusalCause::no_room};
    }
    return std::nullopt;
}

void LoginAttemptLimiter::clear(const std::vector<std::string>& keys) {
    for (const auto& key : keys) table(key).erase(key);
}

// ---------------------------------------------------------------- free functions

AppError rate_limit_error(std::uint64_t delay) {
    return too_many_requests(fmt::format("操作过于频繁，请 {} 秒后重试", delay), delay);
}

AppError login_attempts_error(std::uint64_t delay) {
    return too_many_requests(fmt::format("尝试过于频繁，请 {} 秒后重试", delay), delay);
}

std::string address_limit_key(std::string_view route, std::string_view ip) {
    return std::string(route) + ":ip:" + address_share_key(ip);
}

bool signed_in_limit_key(std::string_view key) noexcept {
    const auto at = key.rfind(":u:");
    if (at == std::string_view::npos || at + 3 == key.size()) return false;
    return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(at + 3), key.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool unknown_name_key(std::string_view key) noexcept { return key.starts_with("name:") || key.starts_with("name@"); }

void check_rate_limit(RateLimiter& limiter, std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
    limiter.check(key, limit, window_secs);
}

void check_login_attempts(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys) {
    limiter.check(keys);
}

void record_login_failure(LoginAttemptLimiter& limiter, std::string_view key, std::uint32_t threshold,
                          double lock_secs) {
    limiter.record_failure(key, threshold, lock_secs);
}

void clear_login_failures(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys) {
    limiter.clear(keys);
}

}  // namespace pagelark::services
