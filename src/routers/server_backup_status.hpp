#pragma once
// GET /api/backup/status: the short server backup summary every signed-in
// user may see.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router server_backup_status_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
