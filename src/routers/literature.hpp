#pragma once
// Literature look-up: POST /api/literature/lookup.
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

http::Router literature_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
