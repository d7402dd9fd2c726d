#pragma once
// The outgoing HTTP client of the server (libcurl). Transfers run
// asynchronously on one curl multi handle driven by one transfer thread: a
// client's own, or a TransferLoop that many clients share, so a burst of
// slow exchanges (or of clients) costs no extra threads. Pooled connections
// and resolved names belong to one client and serve only its requests. Bodies stream both
// ways: a request body can be pulled from a BodyStream as the upload goes,
// and an answer's body is pushed into a bounded queue that pauses the
// transfer while the reader lags. Header values (authorization, tokens) are
// never logged.
//
//   HttpRequest req{.method = "POST", .url = url, .body = text};
//   req.headers.set("content-type", "application/json");
//   HttpResponse res = co_await client.send(std::move(req));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::http {

enum class ProxyMode {
    None,         // never a proxy, whatever the environment says
    Environment,  // https_proxy / http_proxy / ALL_PROXY / no_proxy
    Explicit,     // HttpClientOptions::proxy_url for every request
};

// The address a connection is about to be opened to, after name resolution:
// for the first request and for every redirect hop that needs a new
// connection. Through a proxy this is the proxy's address.
struct ConnectTarget {
    std::string ip;  // textual, IPv6 without brackets
    std::uint16_t port = 0;
};

// Decides whether a connection may be opened; false fails the transfer with
// HttpErrorKind::Refused. Runs on the client's transfer thread: it must not
// block. The connection goes to exactly the address that was checked.
using AddressCheck = std::function<bool(const ConnectTarget&)>;

struct HttpClientOptions {
    ProxyMode proxy = ProxyMode::Environment;
    std::string proxy_url;  // ProxyMode::Explicit
    std::chrono::milliseconds connect_timeout{30'000};
    // Longest wait for the next byte once the connection is up (0: none).
    // Waits on our side (a reader that lags, an upload source) do not count.
    std::chrono::milliseconds read_timeout{0};
    // Limit on the whole exchange (0: none).
    std::chrono::milliseconds total_timeout{0};
    // Pooled connections idle for longer are closed instead of reused.
    std::chrono::seconds idle_timeout{60};
    bool follow_redirects = false;
    long max_redirects = 10;
    std::string user_agent;
    // Checked before every connection of this client; none lets every
    // address through. A client-wide setting because pooled connections are
    // reused by any request of the client: a guarded fetch has a client of
    // its own.
    AddressCheck address_check;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    http::Headers headers;
    std::string body;
    // When set, the body is pulled from here as the upload proceeds (and
    // `body` is ignored); `body_length` is its announced length, none for a
    // chunked upload. Up to the first MiB is kept for the resend a redirect
    // or a retried connection needs; past that such a resend fails.
    std::shared_ptr<BodyStream> body_stream;
    std::optional<std::uint64_t> body_length;
    // Per-request overrides of the client's options.
    std::optional<std::chrono::milliseconds> total_timeout{};
    std::optional<std::chrono::milliseconds> read_timeout{};
    std::optional<bool> follow_redirects{};
    // A followed 301/302/303 keeps the method and body instead of turning
    // into a GET.
    bool keep_method_on_redirect = false;
    // The transfer fails with TooLarge once the answer's body grows past this.
    std::optional<std::uint64_t> max_body_bytes{};
    // ... or once the answer's header lines (every head) grow past this.
    std::optional<std::uint64_t> max_header_bytes{};
    // Fixed name resolutions ("host:port:addr[,addr]", CURLOPT_RESOLVE) and
    // connection targets ("host:port:addr:port", CURLOPT_CONNECT_TO).
    std::vector<std::string> resolve{};
    std::vector<std::string> connect_to{};
    // Never through a proxy, whatever the client's proxy setting.
    bool direct = false;
    // Ask for gzip or deflate answers and hand on the decoded bytes (the
    // body limits then count decoded bytes). A streamed body is inflated
    // only as far as its reader reads; an answer in another coding fails.
    bool decode_content = false;
    // Once set, the exchange ends at once (HttpErrorKind::Aborted), at any
    // point up to the last byte of its answer: the request it is made for has
    // lost its client. Read when the exchange starts, so it need only
    // outlive the send() or send_streamed() call.
    const Event* stop = nullptr;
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

enum class HttpErrorKind { InvalidRequest, Connect, Refused, Timeout, TooLarge, Aborted, Other };

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    HttpErrorKind kind() const noexcept { return kind_; }

private:
    HttpErrorKind kind_;
};

// A transfer thread that clients can share (make_transfer_loop). It ends
// when its owner and the last client built on it are gone.
class TransferLoop;
// Throws HttpError when libcurl cannot be set up.
std::shared_ptr<TransferLoop> make_transfer_loop();

class HttpClient {
public:
    // Throws HttpError when libcurl cannot be set up. Without a loop the
    // client runs a transfer thread of its own.
    explicit HttpClient(Runtime& rt, HttpClientOptions options = {}, std::shared_ptr<TransferLoop> loop = {});
    // Aborts this client's transfers still running (and stops its own
    // transfer thread).
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const noexcept;

    // The whole answer in memory; any status is an answer. Transport
    // failures throw HttpError.
    Task<HttpResponse> send(HttpRequest request);
    // Returns once the answer's head has arrived; the body follows through
    // the stream.
    Task<HttpStreamedResponse> send_streamed(HttpRequest request);

    // Ends every transfer of this client in progress at once: callers
    // waiting for a head or for body bytes get HttpErrorKind::Aborted. Safe
    // from any thread.
    void abort_all();

    // Transfers in progress (diagnostics, tests).
    std::size_t active_transfers() const;

    struct Core;

private:
    HttpClientOptions opts_;
    Runtime& rt_;
    std::shared_ptr<TransferLoop> loop_;
    std::shared_ptr<Core> core_;
};

// libcurl's process-wide set-up; called by the first client, main may call
// it early, before threads start.
void http_client_global_init();

// For services on this machine: no proxy, connect 10 s, a single read may
// wait 300 s, no limit on the whole exchange, idle connections closed after
// 60 s, up to 10 redirects followed.
HttpClientOptions loopback_client_options();

}  // namespace pagelark::http
