#pragma once
// The browser clipper: POST /api/clipper/clip, GET /api/clipper/snapshot-lookup.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router web_capture_clipper_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
