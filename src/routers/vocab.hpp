#pragma once
// The vocabulary book: /api/vocab, its status, sightings and export as a note.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router vocab_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
