#pragma once
// The sync area: /api/sync/... (notes and categories, user data, device activity).
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router sync_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
