#pragma once
// The notes route group: every /api/notes path this server answers.
#include <memory>

#include "http/router.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::routers {

http::Router notes_router(std::shared_ptr<AppState> state);

// A "{name}" path segment read as a signed 64-bit integer; a value that does
// not parse is refused with the framework's 400 "Invalid URL: ..." text.
std::int64_t path_i64(const http::Request& req, std::string_view name);

}  // namespace pagelark::routers
