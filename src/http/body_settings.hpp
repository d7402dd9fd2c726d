#pragma once
// The server's request-body settings.
#include <cstdint>

namespace pagelark {

struct BodySettings {
    // The memory all bodies may hold at once (MiB), and the rate each must
    // keep (bytes a second over windows of that many seconds).
    std::uint64_t http_body_memory_mb = 160;
    std::uint64_t http_body_min_rate = 1024;
    std::uint64_t http_body_rate_window_secs = 30;
};

}  // namespace pagelark
