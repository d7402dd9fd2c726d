#pragma once
// The batch-operation journal: GET /api/batch-operations, GET …/{op_id},
// POST …/{op_id}/undo and POST …/{op_id}/resume.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router batch_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
