#pragma once
// The signed-in user's notification inbox.
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

http::Router notifications_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
