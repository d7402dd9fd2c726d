#pragma once
// The administrator's server backup console under /api/admin/backup/:
// verify, download, delete, run, restore precheck, restore, external sync.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router server_backup_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
