#pragma once
// The sync area: /api/sync/... (notes and categories, user data, device activity).
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router sync_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
