// The area's holder in AppState, made here (state_holders.hpp).
#include "services/web_capture/caches.hpp"

#include "state_holders.hpp"

namespace pagelark::services::web_capture {

Built<WebCaptureState> build_web_capture_state(const Clock& clock) { return built<WebCaptureState>(clock); }

}  // namespace pagelark::services::web_capture
