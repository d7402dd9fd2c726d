#pragma once
// Quote topics: /api/quote-topics and its sub-paths.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router quote_topics_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
