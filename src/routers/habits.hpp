#pragma once
// The habit tracker's routes under /api/habits.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router habits_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
