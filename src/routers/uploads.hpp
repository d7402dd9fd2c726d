#pragma once
// /api/uploads: chunked, resumable upload sessions (start, chunks, status,
// completion, cancel).
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router uploads_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
