#pragma once
// The import routes: preview, apply, retry, history and report.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router imports_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
