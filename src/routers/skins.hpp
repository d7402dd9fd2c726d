#pragma once
// Published skins: GET/POST /api/skins, POST /api/skins/{skin_id}/install, DELETE /api/skins/{skin_id}.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router skins_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
