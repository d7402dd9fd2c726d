#pragma once
// The habit tracker's routes under /api/habits.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router habits_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
