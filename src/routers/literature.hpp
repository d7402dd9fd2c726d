#pragma once
// Literature look-up: POST /api/literature/lookup.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router literature_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
