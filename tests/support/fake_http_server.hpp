#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests that need an outside
// service (webhooks, upstreams). One request per connection; the handler's
// reply bytes are written as given, piece by piece.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/headers.hpp"

namespace pagelark::test {

struct FakeRequest {
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
};

struct FakeReply {
    std::vector<std::string> parts;  // raw bytes, status line included
    std::chrono::milliseconds delay{0};  // before the first part and between parts
    // When given, the pause before each part instead of `delay`; a client
    // that closes during a pause ends the reply (counted by dropped_replies).
    std::vector<std::chrono::milliseconds> pauses{};
    bool reset = false;  // end with a connection reset instead of a close
    // When given, called with each part's index before the part is written,
    // on the connection's thread; it may block (a page that stalls until the
    // test lets it go on).
    std::function<void(std::size_t)> before_part{};
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;

    std::vector<FakeRequest> requests() const;
    // Replies cut short because the client closed its connection.
    std::size_t dropped_replies() const { return dropped_.load(); }
    // True once at least n requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // "HTTP/1.1 <status> X" with content-length and connection: close.
    static FakeReply reply(int status, std::string body, std::string content_type = "text/plain");

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> dropped_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace pagelark::test
