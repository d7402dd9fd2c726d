#pragma once
// Collection routes that reach outside servers: POST
// /api/collections/covers/backfill and /api/collections/source-check.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router categories_collections_remote_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
