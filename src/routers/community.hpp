#pragma once
// The administrator's moderation of the plaza under /api/admin/.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router community_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
