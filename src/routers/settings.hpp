#pragma once
// The settings document: GET and PUT /api/settings.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router settings_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
