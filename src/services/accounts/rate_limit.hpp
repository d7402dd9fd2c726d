#pragma once
// In-memory limits held in AppState: a sliding window of allowed actions per
// key, and a lock for keys that failed a password or code check too often.
// Callers pass every number (limit, window, threshold, lock length). The
// windows of signed-in users (keys `<route>:u:<id>`) are as many as the
// accounts that use them: each is kept while it lasts, whatever others send,
// and only expired ones go. The other tables are bounded: past the bound the
// key used longest ago (its part of the table's) goes, and idle keys go
// oldest first, without a scan. A window of a caller without a sign-in never
// goes while its newest stamp lies in it, nor does a lock in force. A new
// address that finds its route's part holding only such windows is judged by
// one window shared by all such newcomers of that route (`kNewcomerShare`
// times the route's limit over its window), which counts every one of their
// calls: addresses taking turns get no more than that, and cost no other
// route anything. The sign-in's steps first count each newcomer's calls by
// its address, to the route's limit, so that a typo and its retry beside a
// flood are the address's own two calls. A new key of the accounts' failure
// counts that finds no room is refused until the first lock ends; a new name
// that found no account is tried uncounted. A line once a minute says how
// many were judged so.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log_throttle.hpp"
#include "core/sharded_map.hpp"
#include "error.hpp"

namespace pagelark::services {

// Wall-clock seconds since 1970-01-01 UTC with fractions (0 before 1970).
using WallSecondsFn = std::function<double()>;

double wall_seconds(const Clock& clock) noexcept;

// Seconds until a stamp leaves its window, as the retry-after value:
// floor(max(remaining, 0)) + 1, saturating at the largest 64-bit value.
std::uint64_t retry_delay_seconds(double remaining) noexcept;

// The time source of a limiter, which is never copied.
class LimiterClock {
public:
    // Reads the system clock.
    LimiterClock();
    // Follows `clock` (which must outlive the limiter).
    explicit LimiterClock(const Clock& clock);
    explicit LimiterClock(WallSecondsFn now);
    LimiterClock(const LimiterClock&) = delete;
    LimiterClock& operator=(const LimiterClock&) = delete;

protected:
    WallSecondsFn now_;
};

// Keys held at most: the windows of callers without a sign-in in all, the
// sign-in failure counts each table; and the bytes of a key kept as it is (a
// longer one is kept as its head and a digest of the whole).
inline constexpr std::size_t kRateLimitKeys = 65536;
inline constexpr std::size_t kLoginAttemptKeys = 65536;
inline constexpr std::size_t kLimitKeyBytes = 64;
// How the windows of callers without a sign-in are split by route: each of
// the sign-in's two steps (`login`, `login2fa`) a quarter (16,384 keys),
// every other route a part of its own of the other half (4,096 keys each).
// Routes are given their parts as they are first seen; past the parts, new
// routes share the last.
inline constexpr std::size_t kAddressRouteParts = 8;
// The newcomers of a route whose part is full share one window: this many
// times the route's limit over the route's window, for all of them together.
inline constexpr std::uint64_t kNewcomerShare = 8;
// The shared window's stamps held at most, whatever the limit.
inline constexpr std::uint64_t kNewcomerStamps = 65536;

// Why a limiter refused: the key's own limit (a full window, a lock in
// force), or no room for a new key in a part whose entries all refuse.
enum class RefusalCause { limit, no_room };
struct LimitRefusal {
    std::uint64_t delay = 0;  // seconds, as the retry-after value
    RefusalCause cause = RefusalCause::limit;
};

// The key of a limit counted per client address: `<route>:ip:<address>`,
// IPv6 by its /64.
std::string address_limit_key(std::string_view route, std::string_view ip);
// A key of a signed-in user's own: `<route>:u:<digits>`.
bool signed_in_limit_key(std::string_view key) noexcept;
// The sign-in failures of a name that found no account are counted under
// `name:<name>` and, from one address, `name@<address>:<name>`: a table of
// their own, so that fresh names, however many, leave accounts' room alone.
bool unknown_name_key(std::string_view key) noexcept;

// Counts the new keys a table refused for want of room, in a line at the
// first, then at most once a minute while counts wait (`due`, which a timer
// calls), on the limiter's own clock.
class NoRoomLog {
public:
    // `what`: the keys counted, as the line names them.
    NoRoomLog(std::string_view table, std::string_view what) : table_(table), what_(what) {}
    void refused(double now);
    void due(double now);

private:
    void write_locked(double now);

    std::string_view table_;
    std::string_view what_;
    std::mutex mutex_;
    std::uint64_t refused_ = 0;
    double written_ = -1e300;
};

// Refusals of a kind of request counted by cause and by the address refused,
// to be written at most once a minute with the counts since the line before:
// a flood is a line a minute. A line is due at the first refusal, then once a
// minute while there are counts (`due`, which a timer calls), so that counts
// never wait for a later refusal. The addresses refused most are tracked in
// a small table of fixed size (a newcomer takes the place of the least
// counted, inheriting its count: the counts of those shown are upper bounds).
template <std::size_t Causes>
class RefusalCounts {
public:
    using Counts = std::array<std::uint64_t, Causes>;
    static constexpr std::size_t kTracked = 64;
    struct Line {
        Counts counts{};
        // The addresses refused most since the line before, most first, with
        // their counts.
        std::vector<std::pair<std::string, std::uint64_t>> most;
    };

    // Counts one of `cause` from `address`; the line when one is due.
    std::optional<Line> count(std::size_t cause, std::string_view address,
                              LogThrottle::Clock::time_point now = LogThrottle::Clock::now()) {
        std::lock_guard lock(mutex_);
        ++counts_[cause];
        track(address);
        return take(now);
    }
    // The line of the counts held, when there are any and one is due.
    std::optional<Line> due(LogThrottle::Clock::time_point now = LogThrottle::Clock::now()) {
        std::lock_guard lock(mutex_);
        if (counts_ == Counts{}) return std::nullopt;
        return take(now);
    }

private:
    std::optional<Line> take(LogThrottle::Clock::time_point now) {
        if (lines_.admit("refusals", now) == 0) return std::nullopt;
        Line line{std::exchange(counts_, Counts{}), {}};
        std::sort(tracked_.begin(), tracked_.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = 0; i < tracked_.size() && i < kShown; ++i) line.most.push_back(tracked_[i]);
        tracked_.clear();
        return line;
    }
    void track(std::string_view address) {
        for (auto& t : tracked_)
            if (t.first == address) {
                ++t.second;
                return;
            }
        if (tracked_.size() < kTracked) {
            tracked_.emplace_back(std::string(address), 1);
            return;
        }
        auto least = std::min_element(tracked_.begin(), tracked_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
        least->first.assign(address);
        ++least->second;
    }

    static constexpr std::size_t kShown = 5;
    std::mutex mutex_;
    Counts counts_{};
    std::vector<std::pair<std::string, std::uint64_t>> tracked_;
    LogThrottle lines_;
};

class RateLimiter : private LimiterClock {
public:
    static constexpr MapBound kBound{.entries = kRateLimitKeys, .key_bytes = kLimitKeyBytes};
    // `bound` is that of each kind, split into the routes' parts as above.
    explicit RateLimiter(MapBound bound = kBound);
    explicit RateLimiter(const Clock& clock, MapBound bound = kBound);
    explicit RateLimiter(WallSecondsFn now, MapBound bound = kBound);
    ~RateLimiter();

    // Records the action and returns when fewer than `limit` actions of `key`
    // lie within the last `window_secs`; otherwise (or when a new key finds
    // no room) throws the TooManyRequests AppError "操作过于频繁，请 N 秒后重试"
    // (nothing recorded).
    void check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);
    // The same, answering the refusal instead of throwing it.
    std::optional<LimitRefusal> count(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

    // Writes each route's line of newcomers judged by its shared window when
    // counts wait and its last line is a minute old (a timer calls it).
    void write_due_lines();

    // Number of keys held, and the entries looked at to drop or keep them
    // (diagnostics, tests).
    std::size_t key_count() const;
    std::uint64_t visited() const;
    // The keys the part of `key`'s route holds at most (tests); no bound for
    // the windows of signed-in users.
    std::size_t part_bound(std::string_view key) const;

private:
    using Windows = ShardedMap<std::string, std::vector<double>>;
    class Parts;
    std::unique_ptr<Parts> anonymous_;
    std::unique_ptr<Windows> signed_in_;
};

class LoginAttemptLimiter : private LimiterClock {
public:
    static constexpr MapBound kBound{.entries = kLoginAttemptKeys, .key_bytes = kLimitKeyBytes};
    // `bound` is that of each table.
    explicit LoginAttemptLimiter(MapBound bound = kBound) : accounts_(bound), names_(bound) {}
    explicit LoginAttemptLimiter(const Clock& clock, MapBound bound = kBound)
        : LimiterClock(clock), accounts_(bound), names_(bound) {}
    explicit LoginAttemptLimiter(WallSecondsFn now, MapBound bound = kBound)
        : LimiterClock(std::move(now)), accounts_(bound), names_(bound) {}

    // Throws TooManyRequests "尝试过于频繁，请 N 秒后重试" for the first key
    // (in the given order) that is locked now, or that is an account's, new,
    // and finds no room for its failures. Changes no count; the keys held count as used
    // (the last of the table to make room).
    void check(const std::vector<std::string>& keys);
    // The same, answering the refusal instead of throwing it.
    std::optional<LimitRefusal> refusal(const std::vector<std::string>& keys);
    // Counts one failure of `key`; the `threshold`-th failure of a series
    // locks the key for `lock_secs`. A new account's key that finds no room
    // is refused as `check` refuses it; a new name's goes uncounted.
    void record_failure(std::string_view key, std::uint32_t threshold, double lock_secs);
    // The same; a new key that finds no room is answered, not thrown.
    std::optional<LimitRefusal> count_failure(std::string_view key, std::uint32_t threshold, double lock_secs);
    // Forgets the keys, locked or not.
    void clear(const std::vector<std::string>& keys);

    // Writes the line of new keys refused for want of room when counts wait
    // and the last line is a minute old (a timer calls it).
    void write_due_lines() {
        const double now = now_();
        no_room_.due(now);
        names_uncounted_.due(now);
    }

    std::size_t key_count() const { return accounts_.size() + names_.size(); }
    std::uint64_t visited() const { return accounts_.visited() + names_.visited(); }

    struct Entry {
        double locked_until = 0;  // wall seconds; 0: never locked
        std::uint32_t failures = 0;
        double last_failure = 0;  // wall seconds of the newest failure
    };
    // The entry of `key`, if held (tests).
    std::optional<Entry> entry(std::string_view key) const { return table(key).get(std::string(key)); }

private:
    using Entries = ShardedMap<std::string, Entry>;
    Entries& table(std::string_view key) { return unknown_name_key(key) ? names_ : accounts_; }
    const Entries& table(std::string_view key) const { return unknown_name_key(key) ? names_ : accounts_; }

    Entries accounts_;
    Entries names_;
    NoRoomLog no_room_{"sign-in failure counts", "new keys refused"};
    NoRoomLog names_uncounted_{"sign-in failure counts of names that found no account",
                               "failures of new names not counted"};
};

// The refusals the limiters throw.
AppError rate_limit_error(std::uint64_t delay);
AppError login_attempts_error(std::uint64_t delay);

// The free-function forms handlers call.
void check_rate_limit(RateLimiter& limiter, std::string_view key, std::uint64_t limit, std::uint64_t window_secs);
void check_login_attempts(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);
void record_login_failure(LoginAttemptLimiter& limiter, std::string_view key, std::uint32_t threshold,
                          double lock_secs);
void clear_login_failures(LoginAttemptLimiter& limiter, const std::vector<std::string>& keys);

}  // namespace pagelark::services
