#pragma once
// The collection inbox: POST /api/collections/folder, /process,
// /source-check/apply-url and /dispatch.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router categories_collections_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
