#pragma once
// GET /api/admin/dashboard: the console's one-page summary.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router admin_dashboard_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
