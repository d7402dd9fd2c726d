#pragma once
// Assembles the server's router: every API area's routes, the static front
// ends and the outer middlewares, in the system's fixed order.
#include <memory>

#include "http/router.hpp"

namespace pagelark {

struct AppState;

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state);

}  // namespace pagelark
