#pragma once
// The console lock routes: GET /api/admin/access/status, POST
// /api/admin/access/unlock and POST /api/admin/access/lock. They check the
// administrator account only, so that a locked console can be opened.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

void add_admin_access_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
