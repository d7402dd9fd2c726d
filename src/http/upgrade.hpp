#pragma once
// The WebSocket upgrade of a connection and the upgraded connection
// (upgrade.cpp).
#include <functional>
#include <memory>

#include "http/wire.hpp"

namespace pagelark::http::wire {

class WsConn;
class OpenConnections;

// Drops an upgraded connection with a reset to make room, then runs `closed`
// on its strand.
void reset_websocket(WsConn& ws, std::function<void()> closed);

// Answers `req` with the upgrade that `res` sets up and runs its session;
// the connection is out of `conns` when it returns.
asio::awaitable<void> run_websocket(const ServerHandles& server, OpenConnections& conns, std::shared_ptr<Conn> c,
                                    Request& req, Response res);

}  // namespace pagelark::http::wire
