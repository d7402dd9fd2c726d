#pragma once
// The process-wide part of the literature look-up: its cache of answers and
// upstream failure texts.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "services/literature/citation.hpp"

namespace pagelark::services::literature {

inline constexpr std::size_t kLiteratureCacheCapacity = 256;

// Records for an hour, upstream failure texts (502 messages) for 300 s.
class LiteratureCache {
public:
    using Steady = std::chrono::steady_clock;
    using NowFn = std::function<Steady::time_point()>;
    using Value = std::variant<CitationRecord, std::string>;

    explicit LiteratureCache(NowFn now = [] { return Steady::now(); });

    // A copy of what is stored; an entry past its expiry is removed (one
    // that expires exactly now is still served).
    std::optional<Value> get(const std::string& key);
    // A new key with 256 entries held first removes the entry that expires
    // first; one lock keeps the bound exact under concurrent puts.
    void put(const std::string& key, Value value);
    std::size_t size() const;

private:
    struct Entry {
        Value value;
        Steady::time_point expires_at;
    };
    NowFn now_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
};

// Process-wide state of the look-up (one in AppState).
struct LiteratureState {
    LiteratureCache cache;
    // Per outside request; tests shorten it.
    std::chrono::milliseconds fetch_timeout{10'000};
};

}  // namespace pagelark::services::literature
