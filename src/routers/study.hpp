#pragma once
// The study log: GET /api/study/stats and POST /api/study/log.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router study_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
