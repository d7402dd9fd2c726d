#include "services/web_capture/caches.hpp"

#include <algorithm>

namespace pagelark::services::web_capture {

namespace {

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
    if (it == entries_.end() || !(start < it->second.first)) return std::nullopt;
    return it->second.second;
}

void FaviconCache::store(const std::string& host, std::optional<std::string> bytes, Clock::time_point start) {
    auto expiry = start + (bytes ? std::chrono::seconds(604800) : std::chrono::seconds(600));
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity) evict_earliest(entries_);
    entries_.insert_or_assign(host, std::pair{expiry, std::move(bytes)});
}

Task<bool> WaitingSlots::acquire(Runtime& rt) {
    {
        std::lock_guard lock(mu_);
        if (free_ > 0) {
            --free_;
            co_return true;
        }
        if (waiting_ >= max_waiting_) co_return false;
        ++waiting_;
    }
    auto deadline = std::chrono::steady_clock::now() + max_wait_;
    for (;;) {
        co_await rt.sleep(std::chrono::milliseconds(10));
        std::lock_guard lock(mu_);
        if (free_ > 0) {
            --free_;
            --waiting_;
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            --waiting_;
            co_return false;
        }
    }
}

void WaitingSlots::release() {
    std::lock_guard lock(mu_);
    ++free_;
}

}  // namespace pagelark::services::web_capture
