#pragma once
// The vocabulary book: /api/vocab, its status and sightings.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router vocab_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
