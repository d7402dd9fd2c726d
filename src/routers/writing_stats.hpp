#pragma once
// The writing statistics: GET /api/writing/stats, /insights and /day.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router writing_stats_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
