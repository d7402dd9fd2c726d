#include "core/log_throttle.hpp"

namespace pagelark {

namespace {
// Causes are the server's own words: a few dozen at most.
constexpr std::size_t kCauses = 256;
}  // namespace

LogThrottle::LogThrottle(Clock::duration every, std::size_t max_keys, std::size_t cause_lines)
    : every_(every),
      cause_lines_(cause_lines),
      entries_(MapBound{.entries = max_keys, .key_bytes = kKeyBytes}),
      causes_(MapBound{.entries = kCauses, .key_bytes = kKeyBytes}) {}

std::uint64_t LogThrottle::admit_key(const std::string& key, Clock::time_point now) {
    // A key whose interval is over and that held nothing back says nothing
    // more than a key never seen: it may go.
    auto stale = [&](const Entry& e) { return e.held == 0 && now - e.written >= every_; };
    return entries_.with(
        key,
        [&](Entry& e) -> std::uint64_t {
            if (e.written != Clock::time_point{} && now - e.written < every_) {
                ++e.held;
                return 0;
            }
            const std::uint64_t lines = e.held + 1;
            e = Entry{now, 0};
            return lines;
        },
        stale);
}

std::uint64_t LogThrottle::admit(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return admit_key(key, now);
}

LogThrottle::Lines LogThrottle::admit(std::string_view cause, std::string_view key, Clock::time_point now) {
    std::string full;
    full.reserve(cause.size() + 1 + key.size());
    full.append(cause).append(1, '\n').append(key);
    std::lock_guard lock(mutex_);
    // Held back for its own key: counted there, as with one key alone.
    if (auto e = entries_.get(full); e && e->written != Clock::time_point{} && now - e->written < every_)
        return Lines{admit_key(full, now), 0};
    Lines out;
    const bool room = causes_.with(std::string(cause), [&](Cause& c) {
        if (c.lines == 0 || now - c.since >= every_) {
            c.since = now;
            c.lines = 0;
        }
        if (c.lines >= cause_lines_) {
            ++c.capped;
            return false;
        }
        ++c.lines;
        out.capped = c.capped;
        c.capped = 0;
        return true;
    });
    if (room) out.lines = admit_key(full, now);
    return out;
}

std::size_t LogThrottle::size() const { return entries_.size(); }

}  // namespace pagelark
