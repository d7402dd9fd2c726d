#pragma once
// The HTTP/1.1 server: one listener, keep-alive and pipelined requests
// answered in order, body limits from the router, file and streamed
// response bodies, WebSocket upgrades, connection time-outs and a bounded
// graceful drain.
// Light header; the Beast implementation is in the connection files of this
// folder, which share wire.hpp (connection_loop.cpp tells the story).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/task.hpp"
#include "http/io_runtime.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"

namespace pagelark::http {

// what() is the system's error text for the "[FATAL] 无法监听 <address>: " line.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    Server(IoRuntime& rt, std::shared_ptr<const Router> router, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves "host:port" ("[v6]:port" for IPv6 literals; a name is looked up
    // on the blocking pool), tries each address in turn and listens on the
    // first that binds. Throws ListenError with the last attempt's error, or
    // "could not resolve to any address".
    Task<void> listen(std::string address);
    // The same from a thread that is not a runtime thread (main).
    void listen_blocking(const std::string& address);
    // The bound port (useful after binding port 0).
    std::uint16_t local_port() const;

    // Starts accepting connections.
    void start();

    // Stops accepting, closes idle keep-alive connections at once, lets every
    // request in progress finish and send its answer, and waits for those
    // connections to close, at most `bound`; then closes whatever is left.
    // Upgraded WebSocket connections are not waited for. Returns true when
    // the drain finished within the bound.
    Task<bool> shutdown(std::chrono::seconds bound = std::chrono::seconds(30));
    bool shutdown_blocking(std::chrono::seconds bound = std::chrono::seconds(30));

    // Open HTTP connections (upgraded WebSockets not counted).
    std::size_t open_connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pagelark::http
