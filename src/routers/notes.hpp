#pragma once
// The notes route group: every /api/notes path this server answers.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router notes_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
