#pragma once
// Points, the point log and the invitation card.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

// GET /api/points/me, /api/points/me/logs, /api/points/me/invite.
void add_accounts_points_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
