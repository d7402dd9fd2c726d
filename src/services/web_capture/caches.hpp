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

// A few permits with a bounded queue: beyond `max_waiting` waiters, or past
// `max_wait`, a caller is turned away (an empty lease).
class WaitingSlots {
public:
    WaitingSlots(int permits, int max_waiting, std::chrono::milliseconds max_wait)
        : permits_(permits), max_waiting_(max_waiting), max_wait_(max_wait) {}
    Task<SemaphoreLease> acquire(Runtime& rt);

private:
    Semaphore permits_;
    std::atomic<int> waiting_{0};
    const int max_waiting_;
    const std::chrono::milliseconds max_wait_;
};

struct WebCaptureState {
    explicit WebCaptureState(const Clock& clock) : previews(clock), favicons(clock) {}
    PreviewCache previews;
    FaviconCache favicons;
    WaitingSlots favicon_slots{8, 64, std::chrono::seconds(10)};
};

}  // namespace pagelark::services::web_capture
