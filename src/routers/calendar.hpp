#pragma once
// The calendar's routes under /api/calendar: events, holidays, weather,
// place search and feeds.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router calendar_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
