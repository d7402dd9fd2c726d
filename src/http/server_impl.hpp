#pragma once
// The server's state: its listener, the open connections, the bodies' intake
// and the loop of each connection (server.cpp, connection.cpp).
#include <atomic>
#include <memory>

#include "http/body_admission.hpp"
#include "http/connection.hpp"
#include "http/open_connections.hpp"

namespace pagelark::http {

struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o);

    IoRuntime& rt;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Strand accept_strand;
    tcp::acceptor acceptor;
    std::atomic<bool> draining{false};
    std::atomic<bool> started{false};
    AnonymousAdmission anonymous;
    // What every part reads of the server.
    wire::ServerHandles handles;
    wire::OpenConnections conns;
    // Shared: the look at the spool files' room that runs while spooled
    // bodies wait keeps it.
    std::shared_ptr<wire::BodyIntake> bodies;

    asio::awaitable<void> accept_loop();
    // A connection's requests, one after another, until it closes
    // (connection.cpp).
    asio::awaitable<void> serve(std::shared_ptr<wire::Conn> c);
};

}  // namespace pagelark::http
