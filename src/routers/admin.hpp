#pragma once
// The administrator's console pages under /api/admin/: overview, users,
// points, visits and the e-mail log. Every route checks the administrator
// (account and console lock) before it looks at its path, query or body.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router admin_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
