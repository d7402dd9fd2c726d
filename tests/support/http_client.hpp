#pragma once
// HTTP test helpers: requests built in code and run through Router::handle
// in-process (or with the body still on the wire, as a connection runs
// them), bodies read whatever their kind, and a small blocking HTTP/1.1
// client over a loopback socket that works on raw bytes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace pagelark::test {

class TestRequest {
public:
    TestRequest(std::string method, std::string target);
    TestRequest& header(std::string name, std::string value);
    TestRequest& body(std::string bytes, std::string content_type = {});
    TestRequest& json(std::string text);
    TestRequest& peer(std::string ip, std::uint16_t port = 40000);
    http::Request build() const;
    operator http::Request() const { return build(); }

private:
    http::Request req_;
};

struct TestResponse {
    int status = 0;
    http::Headers headers;
    std::string body;  // read whole: file range from disk, streams drained
    bool websocket = false;
    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// Reads a body of any kind; drains a stream (blocking, not on a runtime thread).
std::string read_body(http::Response& res);
http::Response call_raw(const http::Router& router, http::Request req);
TestResponse call(const http::Router& router, http::Request req);
std::string gunzip(std::string_view data);

// Stands for a body still on the wire: the router has it read only when it
// gets to a handler that takes one. Records each read with the cap the
// router gave it and the user it charged the body to. The bytes land in
// Request::body.
class WireBody final : public http::BodyLoader {
public:
    WireBody(std::string bytes, std::optional<std::uint64_t> limit);
    Task<void> load(http::Request& req, http::BodyOwner owner, std::optional<std::uint64_t> cap) override;
    std::optional<std::uint64_t> limit() const override { return limit_; }
    std::vector<std::optional<std::uint64_t>> loads;
    std::vector<std::optional<std::int64_t>> owners;
    // Runs at each read, before the bytes land: what happens while the body
    // is on its way.
    std::function<void()> while_arriving;

private:
    std::string bytes_;
    std::optional<std::uint64_t> limit_;
};

struct WireResponse {
    TestResponse response;
    std::vector<std::optional<std::uint64_t>> loads;  // of WireBody
    std::vector<std::optional<std::int64_t>> owners;  // of WireBody
};

// `req` as a connection runs it: its body (Request::body) stays on the wire
// until the router reads it, so the router's own sign-in check runs first
// where the route's access says so. Not for routes that stream their body
// or take it as a file. `while_arriving` runs while the body is read.
WireResponse call_over_wire(const http::Router& router, http::Request req,
                            std::function<void()> while_arriving = {});

// ---------------------------------------------------------------- over a socket

struct RawResponse {
    int status = 0;
    http::Headers headers;
    std::string body;  // chunked bodies decoded
    bool chunked = false;
    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// A string member of a JSON object's text; "<no json>" when the text is no
// object, "<none>" when the member is missing or no string.
std::string json_member(std::string_view body, const char* key);

// A connected socket from the local address `from` to 127.0.0.1:`port`
// (blocking), or -1 when the connection is not made within `timeout`.
int connect_from(std::string_view from, std::uint16_t port, std::chrono::milliseconds timeout);

// Request bytes: "METHOD target HTTP/1.1", Host, the given header lines
// ("name: value" each, CRLF-separated or a single line), content-length
// when a body is given.
std::string raw_request(std::string_view method, std::string_view target, std::string_view header_lines = {},
                        std::optional<std::string_view> body = std::nullopt);

class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::string_view host = "127.0.0.1");
    // From the local address `from` (127.0.0.N: a client address of its
    // own); throws when the connection is not made within `connect_timeout`.
    RawClient(std::uint16_t port, std::string_view host, std::string_view from,
              std::chrono::milliseconds connect_timeout);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Throws std::runtime_error when the peer is gone.
    void send(std::string_view bytes);
    // One response; `head_request` for answers to HEAD (no body follows).
    // Throws on time-out or when the connection closes first.
    RawResponse read_response(bool head_request = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The response head only (status line and headers); the body stays unread.
    RawResponse read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whatever arrives within `timeout` (at least one byte unless the time
    // runs out or the peer closes); empty on time-out or close.
    std::string read_some(std::chrono::milliseconds timeout);
    // Reads one chunk of a chunked body after read_head; nullopt at the last chunk.
    std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout);
    // Shrinks the receive buffer (before reading) to observe back-pressure.
    void set_receive_buffer(int bytes);
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::string take_line(std::chrono::steady_clock::time_point deadline);
    std::string take(std::size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace pagelark::test
