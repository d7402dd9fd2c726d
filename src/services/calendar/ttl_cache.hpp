#pragma once
// TtlCache: a bounded map of outside-service outcomes (an answer, or the
// text of a failure) with lifetimes on a monotonic clock that tests can move.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/json/value.hpp>

namespace pagelark::services::calendar {

// steady_clock plus a shift that tests advance.
class MonotonicClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() const noexcept {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(shift_.load(std::memory_order_acquire));
    }
    void advance(std::chrono::nanoseconds d) noexcept { shift_.fetch_add(d.count(), std::memory_order_acq_rel); }

private:
    std::atomic<std::int64_t> shift_{0};
};

struct CachedFailure {
    std::string message;
};
using CachedOutcome = std::variant<boost::json::value, CachedFailure>;

class TtlCache {
public:
    // `weight_limit` bounds the summed weights of the entries (0: none).
    TtlCache(const MonotonicClock& clock, std::size_t max_entries, std::size_t weight_limit = 0)
        : clock_(clock), max_entries_(max_entries), weight_limit_(weight_limit) {}
    TtlCache(const TtlCache&) = delete;
    TtlCache& operator=(const TtlCache&) = delete;

    // None for no live entry (a dead one is removed); a live value is copied;
    // a live failure throws the 502 with its text.
    std::optional<boost::json::value> get(const std::string& key);
    // At capacity a new key first evicts the entry that expires first (as
    // many as the weight limit needs). `weight` is the entry's share of it.
    void put(const std::string& key, std::chrono::seconds lifetime, CachedOutcome outcome, std::size_t weight = 0);

    std::size_t size() const;
    std::size_t total_weight() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point expires_at;
        CachedOutcome outcome;
        std::size_t weight = 0;
    };
    void evict_earliest();

    const MonotonicClock& clock_;
    const std::size_t max_entries_;
    const std::size_t weight_limit_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t weight_ = 0;
};

}  // namespace pagelark::services::calendar
