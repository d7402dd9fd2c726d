#pragma once
// GET /api/admin/dashboard: the console's one-page summary.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router admin_dashboard_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
