#pragma once
// /api/uploads: chunked, resumable upload sessions (start, chunks, status,
// completion, cancel).
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router uploads_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
