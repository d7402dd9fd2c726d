#pragma once
// The sibling tool Brindle behind this server: its API under /brindle/api/
// (HTTP, streamed both ways), its WebSocket under /brindle/ws, and the
// administrator's view of its cloud setting (bound by the routers, which own
// the console's access check).
#include <memory>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark {
struct Config;
class Runtime;
}  // namespace pagelark

namespace pagelark::http {
class WebSocket;
}

namespace pagelark::proxy {

// The tool's token: BRINDLE_TOKEN when set, else the trimmed text of the
// tool's token file; empty on any problem. Blocking (reads the file).
std::string brindle_token_file_path(const Config& config);
// Whether a token may go out as the X-Token header (not empty, visible ASCII
// or tabs).
bool token_header_ok(std::string_view token);

// "http://" -> "ws://", "https://" -> "wss://", then "/ws" and the raw query.
std::string brindle_ws_url(std::string_view brindle_up, std::string_view raw_query);

// Any method on "/brindle/api/{*path}" (register with relay_route_options()).
http::RouteHandler brindle_api_handler(std::shared_ptr<AppState> state);
// GET "/brindle/ws".
http::RouteHandler brindle_ws_handler(std::shared_ptr<AppState> state);
// The administrator's view of the tool's cloud setting, as JSON text (the
// console route GET "/api/admin/brindle/config", bound by the routers).
std::string brindle_config_text(const Process& state);

// The two relay routes above, with their options.
void add_brindle_routes(http::Router& router, std::shared_ptr<AppState> state);

// Relays messages between an upgraded client and the tool at `url` until
// either side ends.
Task<void> proxy_websocket(Runtime& rt, std::shared_ptr<http::WebSocket> client, std::string url);

}  // namespace pagelark::proxy
