#pragma once
// Public links to single flowcharts of a note.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router flowchart_shares_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
