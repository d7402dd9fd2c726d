#pragma once
// The WebSocket side of an upgraded connection, as session coroutines see it.
// Light header: the Beast implementation lives in upgrade.cpp.
//
// A handler answers an upgrade by returning a Response whose `websocket`
// member is set; the server then sends 101 (with the Response's headers)
// and runs the session with this object. Pings are answered by the layer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "http/request.hpp"

namespace pagelark::http {

struct WsMessage {
    enum class Kind : std::uint8_t { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string data;             // payload; the close reason for Close
    std::uint16_t close_code = 0;  // for Close: the peer's code (1005 when none)
};

// Control frames of the peer, as a relay passes them on.
enum class WsControl : std::uint8_t { Ping, Pong };
using WsControlHandler = std::function<void(WsControl, std::string payload)>;

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Called for each ping and pong the peer sends, on the connection's own
    // thread while a receive() is in progress: it must not block. Pings are
    // still answered by the layer. Set it before the first receive().
    virtual void on_control(WsControlHandler handler) = 0;
    // The next message. A Close message is returned once when the peer
    // closes; afterwards (and on a broken connection) nullopt.
    virtual Task<std::optional<WsMessage>> receive() = 0;
    // Sends may be called from several tasks at once; they are written in
    // call order. They throw std::runtime_error once the connection is gone.
    virtual Task<void> send_text(std::string text) = 0;
    virtual Task<void> send_binary(std::string data) = 0;
    // Payloads of at most 125 bytes (longer ones are cut).
    virtual Task<void> send_ping(std::string payload) = 0;
    virtual Task<void> send_pong(std::string payload) = 0;
    // Sends a close frame (once); later sends fail.
    virtual Task<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    virtual bool is_open() const = 0;
    // Largest message receive() accepts; a longer one closes the connection
    // with 1009. Set it before the first receive().
    virtual void set_read_limit(std::size_t bytes) = 0;
    // Drops the connection at once, without a close handshake: a pending
    // receive() returns nullopt and sends fail. Safe from any thread.
    virtual void abort() = 0;
    // Ends a pending receive() with nullopt at once, and every later one,
    // while sends and close() still work (a writer blocked in a send does not
    // hold it up). Safe from any thread.
    virtual void stop_receiving() = 0;
};

// Whether the request asks for a WebSocket upgrade (GET, "Connection:
// upgrade", "Upgrade: websocket", version 13 and a key).
bool is_websocket_upgrade(const Request& req);

}  // namespace pagelark::http
