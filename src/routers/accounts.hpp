#pragma once
// Sign-in, two-step codes, login sessions, profile, password, local session
// and the current user: the routes under /api/auth/ of the auth router.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

// Merged first among the module routers.
void add_accounts_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
