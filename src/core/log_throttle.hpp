#pragma once
// A line that a flood would repeat (a refused write of one note, a shed
// connection) is written at most once per interval per key; the line that is
// written says how many were held back since the last one.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pagelark {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration every = std::chrono::minutes(1), std::size_t max_keys = 4096)
        : every_(every), max_keys_(max_keys) {}
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // 0: hold this line back. Otherwise write it: the number of lines it
    // stands for, itself and those held back since the key's last line.
    std::uint64_t admit(const std::string& key, Clock::time_point now = Clock::now());

    std::size_t size() const;

private:
    struct Entry {
        Clock::time_point written;
        std::uint64_t held = 0;
    };
    Clock::duration every_;
    std::size_t max_keys_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pagelark
