#pragma once
// Process-wide state of web capture (held by AppState): the link-preview
// cache, the site-icon cache and the slots of icon searches. Times come from
// the server clock, so tests can move them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/keyed_map.hpp"
#include "core/log_throttle.hpp"
#include "core/keyed_semaphore.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "services/fetch/preview.hpp"

namespace pagelark::services::web_capture {

// A card, or the message of the failure that a fetch gave.
using CachedPreview = std::variant<fetch::LinkPreview, std::string>;

class PreviewCache {
public:
    static constexpr std::size_t kCapacity = 256;
    explicit PreviewCache(const Clock& clock) : clock_(clock) {}

    // An expired entry is removed and reported absent.
    std::optional<CachedPreview> lookup(const std::string& key);
    // Cards for an hour, failures for five minutes; at capacity the entry
    // that expires first makes room (one per store).
    void store(const std::string& key, CachedPreview value);
    std::size_t size() const;

private:
    const Clock& clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::pair<Clock::time_point, CachedPreview>> entries_;
};

class FaviconCache {
public:
    static constexpr std::size_t kCapacity = 512;
    explicit FaviconCache(const Clock& clock) : clock_(clock) {}
    Clock::time_point now() const { return clock_.now_utc(); }

    // Outer none: no fresh entry at `start`; inner none: a cached miss.
    std::optional<std::optional<std::string>> lookup(const std::string& host, Clock::time_point start) const;
    // Icons for seven days from `start`, misses for ten minutes.
    void store(const std::string& host, std::optional<std::string> bytes, Clock::time_point start);

private:
    const Clock& clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::pair<Clock::time_point, std::optional<std::string>>> entries_;
};

// A few permits shared by keys (client addresses), of which one key holds
// at most `per_key`, served in the fair order of core/keyed_semaphore.hpp
// (the waiting key that holds least first; the last permit kept for a key
// that holds none), with a bounded queue: beyond `max_waiting` waiters in
// all or `max_key_waiting` of one key, or past `max_wait`, a caller is
// turned away.
class WaitingSlots {
public:
    struct Limits {
        int permits;
        int per_key;
        int max_waiting;
        int max_key_waiting;
        std::chrono::milliseconds max_wait;
    };
    explicit WaitingSlots(Limits limits) : permits_(limits.permits, limits.per_key), limits_(limits) {}

    using Lease = KeyedSemaphore<std::string>::Lease;
    struct Entry {
        Lease lease;
        std::string_view refusal;  // why, when the lease is empty
    };
    // The wait ends at once, the lease empty, once `stop` is set (the
    // caller's client has gone).
    Task<Entry> acquire(Runtime& rt, std::string key, const Event* stop = nullptr);
    // Keys that hold or wait, and callers that wait (tests).
    std::size_t keys() const { return permits_.keys(); }
    int waiting() const {
        std::lock_guard lock(mu_);
        return waiting_;
    }

private:
    // A key's waiters hold its entry; their number is its queue.
    struct Queued {};
    using Place = KeyedMap<std::string, Queued>::Ref;
    Place join_queue(const std::string& key, std::string_view& full);
    void leave_queue(Place place);

    KeyedSemaphore<std::string> permits_;
    const Limits limits_;
    mutable std::mutex mu_;  // taken before the map's lock, never inside it
    int waiting_ = 0;
    KeyedMap<std::string, Queued> waiting_by_key_;
};

struct WebCaptureState {
    explicit WebCaptureState(const Clock& clock) : previews(clock), favicons(clock) {}
    PreviewCache previews;
    FaviconCache favicons;
    // Icon searches by client address.
    WaitingSlots favicon_slots{{.permits = 8, .per_key = 4, .max_waiting = 64, .max_key_waiting = 16,
                                .max_wait = std::chrono::seconds(10)}};
    // Lines of icon searches turned away: once a minute per address, a few
    // in all.
    LogThrottle icon_refusal_lines;
};

}  // namespace pagelark::services::web_capture
