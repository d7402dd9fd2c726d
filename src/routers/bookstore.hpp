#pragma once
// The bookstore: the user's book sources (list, import, edit, delete,
// explore entries) and the search over them, under /api/bookstore/.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router bookstore_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
