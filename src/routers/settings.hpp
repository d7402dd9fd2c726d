#pragma once
// The settings document: GET and PUT /api/settings.
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

http::Router settings_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
