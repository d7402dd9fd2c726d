/*
 * Stores outcomes under string keys and drops them on expiry or when a limit is reached. One mutex
 * guards the map and weight_, which must stay equal to the sum of the stored weights, so each
 * insertion and removal adjusts both together.
 */
#include "services/calendar/ttl_cache.hpp"

#include <boost/json.hpp>

#include "error.hpp"

namespace pagelark::services::calendar {

std::optional<boost::json::value> TtlCache::get(const std::string& key) {
    std::string failure;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        if (clock_.now() > it->second.expires_at) {
            weight_ -= it->second.weight;
            entries_.erase(it);
            return std::nullopt;
        }
        if (auto* v = std::get_if<boost::json::value>(&it->second.outcome)) return *v;
        // The text is copied out so that the throw happens after the lock is released.
        failure = std::get<CachedFailure>(it->second.outcome).message;
    }
    throw bad_gateway(failure);
}

// Scans the whole map. The caller must hold mu_ and ensure the map is not empty, since the first
// entry is dereferenced unchecked.
void TtlCache::evict_earliest() {
    auto earliest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.expires_at < earliest->second.expires_at) earliest = it;
    weight_ -= earliest->second.weight;
    entries_.erase(earliest);
}

void TtlCache::put(const std::string& key, std::chrono::seconds lifetime, CachedOutcome outcome, std::size_t weight) {
    std::lock_guard lock(mu_);
    // The old entry goes first, so replacing a key in a full cache pushes out no other key.
    if (auto it = entries_.find(key); it != entries_.end()) {
        weight_ -= it->second.weight;
        entries_.erase(it);
    }
    // A maximum of 0 means no limit on the count.
    if (max_entries_ > 0 && entries_.size() >= max_entries_) evict_earliest();
    while (weight_limit_ > 0 && !entries_.empty() && weight_ + weight > weight_limit_) evict_earliest();
    entries_.emplace(key, Entry{clock_.now() + lifetime, std::move(outcome), weight});
    weight_ += weight;
}

// Includes expired entries that no get has removed yet.
std::size_t TtlCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t TtlCache::total_weight() const {
    std::lock_guard lock(mu_);
    return weight_;
}

}  // namespace pagelark::services::calendar
