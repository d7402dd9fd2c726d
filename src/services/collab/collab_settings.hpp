#pragma once
// The co-editing area's settings.
#include <cstdint>

namespace pagelark {

struct CollabSettings {
    // COLLAB_WATCH_SECS: how often an open co-editing connection re-checks its
    // sign-in and permission (seconds, 1..30).
    std::uint64_t collab_watch_secs = 30;
};

}  // namespace pagelark
