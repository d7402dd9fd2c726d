#pragma once
// Avatar upload and removal, account deletion.
#include <memory>

#include "routers/router_fwd.hpp"

namespace pagelark::routers {

// POST/DELETE /api/auth/avatar, POST /api/auth/delete-account.
void add_accounts_misc_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
