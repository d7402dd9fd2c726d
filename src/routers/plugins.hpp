#pragma once
// The plug-in market: store, install state, entitlement, subscriptions,
// trials, plug-in files, signed download links and file-by-file updates.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router plugins_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
