#pragma once
// Templates: POST /api/templates/use, GET /api/templates/stats and /featured, POST /api/admin/templates/{token}/feature.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router templates_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
