#pragma once
// Reading questions: /api/questions and its sub-paths.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router questions_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
