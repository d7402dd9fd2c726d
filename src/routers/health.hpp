#pragma once
// GET /api/health and POST /api/client-errors (front-end error reports).
#include <memory>

#include "routers/router_fwd.hpp"

namespace pagelark::routers {

// Both routes register themselves; the client-error route carries its own
// body limit.
void add_health_route(http::Router& router, std::shared_ptr<AppState> state);
void add_health_client_errors_route(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
