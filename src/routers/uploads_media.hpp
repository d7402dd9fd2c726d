#pragma once
// /api/audio/upload and /api/models/upload: one recording or 3D model per request.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router uploads_media_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
