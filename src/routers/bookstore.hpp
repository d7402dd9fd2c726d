#pragma once
// The bookstore: the user's book sources (list, import, edit, delete,
// explore entries) and the search over them, under /api/bookstore/.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router bookstore_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
