#pragma once
// Cloud version backups: GET/POST /api/versions/backup, GET /api/versions/backup/{backup_id}.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router version_backups_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
