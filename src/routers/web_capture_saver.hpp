#pragma once
// The page saver: GET /api/saver/stats, POST /api/saver/notes.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router web_capture_saver_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
