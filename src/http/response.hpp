#pragma once
// An HTTP response as handlers build it. The body is in memory, a file (or
// one byte range of it), a pulled stream (SSE, NDJSON, proxied bodies) or a
// WebSocket session that takes over the connection after the 101 answer.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/task.hpp"
#include "http/headers.hpp"

namespace pagelark::http {

struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes to send from offset
};

// Pulled by the connection: the next chunk, or nullopt at the end. The
// connection asks for the next chunk only after the previous one was written,
// which gives back-pressure for free.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual Task<std::optional<std::string>> next() = 0;
    // The text of a chunk next() gave, once it is sent: a stream that
    // writes each chunk afresh may write the next one into its room rather
    // than into new memory (for a chunk of a megabyte, fresh pages each time).
    virtual void give_back(std::string sent) noexcept { (void)sent; }
    // Streams that want to hear when their client goes away (or the server
    // drains) say so; the connection then keeps a read pending while it
    // sends them and calls cancel() once, from its own thread, on either.
    // After cancel() a pending or later next() should end soon.
    virtual bool cancellable() const noexcept { return false; }
    virtual void cancel() noexcept {}
    // Whose answer it is ("user 7") when it is held for its client (its
    // text in a memory budget, or a library sent page by page), or none: the
    // connection cuts a client that takes a held answer too slowly.
    virtual std::optional<std::string> held_by() const { return std::nullopt; }
};

class WebSocket;  // http/websocket.hpp
using WebSocketSession = std::function<Task<void>(std::shared_ptr<WebSocket>)>;

// Whose upgraded socket an answer opens, for the bound of the WebSockets one
// owner holds open (ServerOptions::owner_max_websockets).
struct WebSocketOwner {
    std::optional<std::int64_t> user;  // the signed-in user; none: the client's address
    // The close code of a socket past its owner's bound, sent right after the upgrade.
    std::uint16_t refusal_code = 1013;
    // False for a session that only closes its socket at once (a refusal of its own).
    bool counted = true;
};

struct Response {
    int status = 200;
    Headers headers;
    std::variant<std::string, FileBody, std::shared_ptr<BodyStream>> body;
    // Set when the answer upgrades the connection to a WebSocket.
    WebSocketSession websocket;
    WebSocketOwner websocket_owner;
    // Relayed from the Python back end: its 500s are not this server's own.
    bool proxied = false;

    static Response json(std::string text, int status = 200);
    static Response text(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
    static Response empty(int status);

    const std::string* body_text() const { return std::get_if<std::string>(&body); }
};

// Thrown by body readers and extractors whose refusal is a ready response
// (422 lists, the framework's plain-text refusals); the router sends it as is.
class RejectResponse : public std::exception {
public:
    explicit RejectResponse(Response r) : response(std::move(r)) {}
    const char* what() const noexcept override { return "request rejected"; }
    Response response;
};

}  // namespace pagelark::http
