#pragma once
// A WebSocket client connection (ws:// and wss://) for relays. Light header:
// the Beast implementation is in ws_client.cpp. One receive and one send
// may be in flight at the same time; pings are answered by the layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/task.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::proxy {

struct WsFrame {
    enum class Kind : std::uint8_t { Text, Binary, Close, Ping, Pong };
    Kind kind = Kind::Text;
    std::string data;                      // payload; the reason for Close
    std::optional<std::uint16_t> code;     // Close only: none when the frame had no payload
};

class WsClient {
public:
    virtual ~WsClient() = default;

    // Resolves, connects (TLS for wss://) and does the opening handshake.
    // Throws std::runtime_error with the failure's text.
    static Task<std::shared_ptr<WsClient>> connect(Runtime& rt, std::string url);

    // Called with each Ping and Pong frame the peer sends, on the
    // connection's own thread while a receive() is in progress: it must not
    // block. Pings are still answered by the layer. Set before receiving.
    virtual void on_control(std::function<void(WsFrame)> handler) = 0;
    // The next message (never Ping or Pong); a Close once when the peer
    // closes; nullopt when the connection ended or failed.
    virtual Task<std::optional<WsFrame>> receive() = 0;
    // False when the write failed. One Ping or Pong may be in flight beside
    // one data frame; control payloads longer than 125 bytes are cut.
    virtual Task<bool> send(WsFrame frame) = 0;
    // Drops the connection without a close frame.
    virtual void drop() = 0;
};

}  // namespace pagelark::proxy
