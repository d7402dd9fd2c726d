#pragma once
// Reading questions: /api/questions and its sub-paths.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router questions_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
