#pragma once
// The share precheck of a note and its cleaned copy.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router sharing_precheck_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
