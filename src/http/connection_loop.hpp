#pragma once
// A connection's life: one request after another, from its head to its
// answer, until it closes (connection_loop.cpp). The server starts it; it
// calls down to the parts.
#include <memory>

#include "http/wire.hpp"

namespace pagelark::http::wire {

class BodyIntake;
class OpenConnections;

// The requests of `c`, one after another, until it closes or is upgraded;
// it is out of `conns` when this returns.
asio::awaitable<void> serve_connection(const ServerHandles& server, OpenConnections& conns, BodyIntake& bodies,
                                       std::shared_ptr<Conn> c);

}  // namespace pagelark::http::wire
