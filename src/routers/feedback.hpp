#pragma once
// The feedback board: posting, list and search, detail, likes, the road
// map, and the administrator's answers, merges, sub-tasks, delivery
// records and hand-over to Brindle.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router feedback_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
