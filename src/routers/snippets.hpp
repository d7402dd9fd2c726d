#pragma once
// Code snippets: GET/POST /api/snippets, PATCH/DELETE /api/snippets/{snippet_id}, POST .../favorite.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router snippets_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
