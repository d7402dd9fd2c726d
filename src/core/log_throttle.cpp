#include "core/log_throttle.hpp"

#include <iterator>

namespace pagelark {

std::uint64_t LogThrottle::admit(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        if (now - it->second.written < every_) {
            ++it->second.held;
            return 0;
        }
        const std::uint64_t lines = it->second.held + 1;
        it->second = Entry{now, 0};
        return lines;
    }
    if (entries_.size() >= max_keys_) {
        // Keys whose interval is over would be written anyway; a flood of
        // fresh keys beyond that loses only their held-back counts.
        for (auto e = entries_.begin(); e != entries_.end();)
            e = now - e->second.written >= every_ ? entries_.erase(e) : std::next(e);
        if (entries_.size() >= max_keys_) entries_.erase(entries_.begin());
    }
    entries_.emplace(key, Entry{now, 0});
    return 1;
}

std::size_t LogThrottle::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace pagelark
