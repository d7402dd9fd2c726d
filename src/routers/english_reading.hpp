#pragma once
// Reading lessons: /api/english-reading, its catalogue, review queue,
// progress and category. The methods not served on "/api/english-reading"
// itself go to the Python back end.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router english_reading_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
