#pragma once
// What uploads keep across requests.
#include <atomic>
#include <cstdint>

namespace pagelark::services {

struct UploadsState {
    // Unix second from which the next upload-session start sweeps stale sessions.
    std::atomic<std::int64_t> sweep_due{0};
};

}  // namespace pagelark::services
