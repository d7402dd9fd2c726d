#pragma once
// GET /api/admin/performance and GET /api/admin/storage: the console's
// request-timing and storage reports.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

void add_admin_perf_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
