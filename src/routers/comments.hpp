#pragma once
// Comments in notes: listing, creation, editing and deletion.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router comments_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
