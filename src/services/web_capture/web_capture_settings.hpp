#pragma once
// The web capture area's settings.
#include <cstdint>

namespace pagelark {

struct WebCaptureSettings {
    // Link previews one user may ask for in a minute (LINK_PREVIEWS_PER_MINUTE).
    std::uint32_t link_previews_per_minute = 60;
};

}  // namespace pagelark
