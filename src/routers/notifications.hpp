#pragma once
// The signed-in user's notification inbox.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router notifications_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
