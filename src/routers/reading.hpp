#pragma once
// Reading status, completions, quotes, the yearly report, wrap-ups and plans:
// /api/reading/...
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router reading_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
