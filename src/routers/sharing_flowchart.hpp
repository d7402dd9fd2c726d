#pragma once
// Public links to single flowcharts of a note.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router sharing_flowchart_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
