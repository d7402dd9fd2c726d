#pragma once
// The shared outgoing HTTP client (libcurl). Transfers run on the runtime's
// blocking pool; pooled connections are shared by every request of one
// client. Header values (authorization, tokens) are never logged.
//
//   HttpRequest req{.method = "POST", .url = url, .body = text};
//   req.headers.set("content-type", "application/json");
//   HttpResponse res = co_await client.send(std::move(req));
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"

namespace pagelark::services {

enum class ProxyMode {
    None,         // never a proxy, whatever the environment says
    Environment,  // https_proxy / http_proxy / ALL_PROXY / no_proxy
};

struct HttpClientOptions {
    ProxyMode proxy = ProxyMode::Environment;
    std::chrono::milliseconds connect_timeout{30'000};
    // Longest wait for further answer bytes (0: none). Whole seconds.
    std::chrono::milliseconds read_timeout{0};
    // Limit on the whole exchange (0: none).
    std::chrono::milliseconds total_timeout{0};
    // Pooled connections idle for longer are closed instead of reused.
    std::chrono::seconds idle_timeout{60};
    bool follow_redirects = false;
    long max_redirects = 10;
    std::string user_agent;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    http::Headers headers;
    std::string body;
    // Per-request overrides of the client's options.
    std::optional<std::chrono::milliseconds> total_timeout{};
    std::optional<std::chrono::milliseconds> read_timeout{};
    std::optional<bool> follow_redirects{};
    // The transfer fails with TooLarge once the body grows past this.
    std::optional<std::uint64_t> max_body_bytes{};
};

struct HttpResponse {
    int status = 0;
    http::Headers headers;  // of the final answer (after redirects)
    std::string body;
    std::string url;        // the URL that gave the final answer
};

// The head of an answer whose body is pulled chunk by chunk. Dropping the
// body stream aborts the transfer.
struct HttpStreamedResponse {
    int status = 0;
    http::Headers headers;
    std::string url;
    std::shared_ptr<http::BodyStream> body;
};

enum class HttpErrorKind { InvalidRequest, Connect, Timeout, TooLarge, Aborted, Other };

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    HttpErrorKind kind() const noexcept { return kind_; }

private:
    HttpErrorKind kind_;
};

class HttpClient {
public:
    // Throws HttpError when libcurl cannot be set up.
    explicit HttpClient(Runtime& rt, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const noexcept;

    // The whole answer in memory; any status is an answer. Transport
    // failures throw HttpError.
    Task<HttpResponse> send(HttpRequest request);
    // Returns once the answer's head has arrived; the body follows through
    // the stream (the transfer holds one blocking-pool thread meanwhile).
    Task<HttpStreamedResponse> send_streamed(HttpRequest request);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// libcurl's process-wide set-up; called by the first client, main may call
// it early, before threads start.
void http_client_global_init();

// For services on this machine: no proxy, connect 10 s, a single read may
// wait 300 s, no limit on the whole exchange, idle connections closed
// after 60 s.
HttpClientOptions loopback_client_options();

}  // namespace pagelark::services
