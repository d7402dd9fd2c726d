#pragma once
// The settings document: GET and PUT /api/settings.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router settings_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
