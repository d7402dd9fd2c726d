#pragma once
// The word book: /api/words, its cards, reviews, queue, statistics and
// confusable-word groups.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router wordbook_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
