// The area's holder in AppState, made here (state_holders.hpp).
#include "services/video_site/video_site.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

// The real site's hosts; tests point them at loopback fakes.
Built<VideoSite> build_video_site() { return built<VideoSite>(default_video_site()); }

}  // namespace pagelark::services
