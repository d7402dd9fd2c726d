#pragma once
// The signed-in user's whole library as one zip: GET /api/export/all.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router full_export_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
