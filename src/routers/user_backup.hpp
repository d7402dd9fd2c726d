#pragma once
// The signed-in user's own backups: /api/user-backup/...
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router user_backup_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
