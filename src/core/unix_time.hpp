#pragma once
// Whole seconds since the epoch on the server's clock: the form tokens,
// passes and upload sessions store their times in.
#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace pagelark {

inline std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
}

}  // namespace pagelark
