#pragma once
// The sibling tool Brindle: its relays (proxy/brindle.hpp) and the console's
// view of its cloud setting, GET /api/admin/brindle/config.
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

void add_brindle_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
