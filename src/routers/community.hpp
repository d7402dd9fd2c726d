#pragma once
// The administrator's moderation of the plaza under /api/admin/.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router community_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
