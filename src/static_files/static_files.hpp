#pragma once
// The static front ends (front end, web site, sibling tool's pages), the
// single-page fallback and the guarded route of uploaded files.
#include <memory>

#include "http/router.hpp"
#include "services/uploads/download_guard.hpp"
#include "static_files/file_serving.hpp"
#include "state_fwd.hpp"

namespace pagelark::static_files {

using services::is_safe_upload_path;

// "/" and the routes under "/brindle", "/home", "/RidiZizo" and "/assets".
// The sibling tool's API and WebSocket routes ("/brindle/api/{*path}",
// "/brindle/ws") belong to the proxy and are registered there.
void add_static_routes(http::Router& router, std::shared_ptr<AppState> state);

// The router fallback: every path that matches no pattern, any method.
http::RouteHandler spa_fallback_handler(std::shared_ptr<AppState> state);

// GET and HEAD "/uploads/{*path}" through the download guard. Its answers
// must not pass the compression wrapper.
void add_upload_route(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::static_files
