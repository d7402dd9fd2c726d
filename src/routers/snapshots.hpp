#pragma once
// Note source snapshots: GET/PUT /api/notes/{note_id}/snapshot, GET .../snapshot/versions, POST .../snapshot/compare.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router snapshots_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
