#pragma once
// The category tree: GET/POST /api/categories, PUT/DELETE /api/categories/{category_id},
// POST /api/categories/{category_id}/fields/{field_key}/migrate/preview and .../apply.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router categories_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
