#pragma once
// Link cards and site icons: POST /api/tools/link-preview, GET /api/tools/favicon (no sign-in).
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router web_capture_link_preview_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
