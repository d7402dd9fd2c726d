#pragma once
// The word book: /api/words, its cards, reviews, queue, statistics and
// confusable-word groups.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router wordbook_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
