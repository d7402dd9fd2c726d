/*
 * Holds two expiring maps and a bounded queue in front of a keyed semaphore. Cache entries pair an
 * expiry with a value, and a store into a full map first drops the earliest expiry. A slot request
 * tries for a permit at once, and only if that fails takes a queue place, which it gives back when
 * its wait returns.
 */
#include "services/web_capture/caches.hpp"

#include <algorithm>

namespace pagelark::services::web_capture {

namespace {

// Walks the whole map, so the caller must hold the mutex that guards it.
template <class Map>
void evict_earliest(Map& entries) {
    auto victim = std::min_element(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    if (victim != entries.end()) entries.erase(victim);
}

}  // namespace

std::optional<CachedPreview> PreviewCache::lookup(const std::string& key) {
    auto now = clock_.now_utc();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // An entry is still served at the exact instant of its expiry.
    if (it->second.first < now) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.second;
}

void PreviewCache::store(const std::string& key, CachedPreview value) {
    auto ttl = std::holds_alternative<std::string>(value) ? std::chrono::seconds(300) : std::chrono::seconds(3600);
    auto expiry = clock_.now_utc() + ttl;
    std::lock_guard lock(mu_);
    // One eviction is enough, since a store adds at most one entry: the map never grows past
    // kCapacity.
    if (entries_.size() >= kCapacity) evict_earliest(entries_);
    entries_.insert_or_assign(key, std::pair{expiry, std::move(value)});
}

std::size_t PreviewCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<std::optional<std::string>> FaviconCache::lookup(const std::string& host, Clock::time_point start) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(host);
    // Here an entry whose expiry equals `start` is already stale. It stays in the map, as this
    // lookup is const, until a store replaces or evicts it.
    if (it == entries_.end() || !(start < it->second.first)) return std::nullopt;
    return it->second.second;
}

void FaviconCache::store(const std::string& host, std::optional<std::string> bytes, Clock::time_point start) {
    // The time runs from `start`, not from this call: a search begun at 12:00:00 that finds
    // nothing at 12:00:08 is remembered until 12:10:00.
    auto expiry = start + (bytes ? std::chrono::seconds(604800) : std::chrono::seconds(600));
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity) evict_earliest(entries_);
    entries_.insert_or_assign(host, std::pair{expiry, std::move(bytes)});
}

WaitingSlots::Place WaitingSlots::join_queue(const std::string& key, std::string_view& full) {
    // Joins are taken one at a time: a key's count only falls between the
    // look and the take.
    std::lock_guard lock(mu_);
    const auto queued = static_cast<std::int64_t>(waiting_by_key_.holds(key));
    // The order picks the message. With limits of 16 per key and 64 in all, a key with 16 waiters
    // hears of its own queue even when all 64 places are taken, while a key with none hears that
    // the queue is full.
    if (queued > 0 && queued >= limits_.max_key_waiting) full = "its address's queue is full";
    else if (waiting_ >= limits_.max_waiting) full = "the queue is full";
    else if (limits_.max_key_waiting <= 0) full = "its address's queue is full";
    if (!full.empty()) return nullptr;
    ++waiting_;
    return waiting_by_key_.take(key);
}

void WaitingSlots::leave_queue(Place place) {
    std::lock_guard lock(mu_);
    --waiting_;
    // Reset under the lock, not when the parameter dies, so that a join sees both counts fall
    // together.
    place.reset();
}

Task<WaitingSlots::Entry> WaitingSlots::acquire(Runtime& rt, std::string key, const Event* stop) {
    if (auto now = permits_.try_acquire(key); now.lease) co_return Entry{std::move(now.lease), {}};
    std::string_view full;
    auto place = join_queue(key, full);
    if (!place) co_return Entry{Lease(), full};
    // The mutex is not held across this wait, so others can join and leave meanwhile.
    auto later = co_await permits_.acquire_for(rt, key, limits_.max_wait, 1, stop);
    leave_queue(std::move(place));
    // A set `stop` ends here too, with the same refusal text as a timeout.
    if (!later) co_return Entry{Lease(), "no permit came in time"};
    co_return Entry{std::move(later), {}};
}

}  // namespace pagelark::services::web_capture
