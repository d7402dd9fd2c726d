#pragma once
// The trash, version history and batch routes of the notes group.
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

// Registers the trash, version and batch routes; app.cpp calls it right
// after the notes routes.
void add_notes_batch_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
