#pragma once
// A line that a flood would repeat (a refused write of one note, a shed
// connection) is written at most once per interval per key; the line that is
// written says how many were held back since the last one. Lines of one
// cause whose key is a client address are also capped over all addresses, so
// that a flood of fresh addresses is a few lines an interval, not one each.
// The keys held are bounded: past the bound the one used longest ago goes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/sharded_map.hpp"

namespace pagelark {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Keys held at most (and their length: core/sharded_map.hpp).
    static constexpr std::size_t kKeys = 4096;
    static constexpr std::size_t kKeyBytes = 96;
    // Lines of one cause an interval, over all its keys.
    static constexpr std::size_t kCauseLines = 10;

    explicit LogThrottle(Clock::duration every = std::chrono::minutes(1), std::size_t max_keys = kKeys,
                         std::size_t cause_lines = kCauseLines);
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // 0: hold this line back. Otherwise write it: the number of lines it
    // stands for, itself and those held back since the key's last line.
    std::uint64_t admit(const std::string& key, Clock::time_point now = Clock::now());

    struct Lines {
        // As above, for the cause and key.
        std::uint64_t lines = 0;
        // Lines of the cause (of any key) that its cap held back since the
        // cause's last line, written with this one.
        std::uint64_t capped = 0;
        explicit operator bool() const { return lines > 0; }
    };
    // A line of `cause` for `key`: once an interval for the key, and at most
    // `cause_lines` an interval for the cause.
    Lines admit(std::string_view cause, std::string_view key, Clock::time_point now = Clock::now());

    std::size_t size() const;
    // Entries looked at to drop them or keep them (tests).
    std::uint64_t visited() const { return entries_.visited() + causes_.visited(); }

private:
    struct Entry {
        Clock::time_point written;
        std::uint64_t held = 0;
    };
    struct Cause {
        Clock::time_point since;  // the start of its interval
        std::size_t lines = 0;    // written in it
        std::uint64_t capped = 0;
    };
    std::uint64_t admit_key(const std::string& key, Clock::time_point now);

    Clock::duration every_;
    std::size_t cause_lines_;
    std::mutex mutex_;  // a cause and its keys move together
    ShardedMap<std::string, Entry, 1> entries_;
    ShardedMap<std::string, Cause, 1> causes_;
};

}  // namespace pagelark
