#pragma once
// Forwarding of requests to a back end on this machine (the Python back end,
// the sibling tool): bodies stream both ways, never held whole in memory.
// Register the handlers with http::RouteOptions::unlimited() so that the
// request body reaches them as a file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace pagelark {
struct AppState;
class Runtime;
}  // namespace pagelark

namespace pagelark::proxy {

// connection, keep-alive, proxy-authenticate, proxy-authorization, te,
// trailers, transfer-encoding, upgrade, host (ASCII case ignored).
bool is_hop_by_hop_header(std::string_view name) noexcept;

// The outgoing transport: libcurl, no proxy, connect 10 s, 300 s without a
// byte ends the exchange, up to 10 redirects followed, idle connections kept
// 60 s. One thread per exchange while it runs.
class ForwardClient {
public:
    explicit ForwardClient(Runtime& rt);
    ~ForwardClient();
    ForwardClient(const ForwardClient&) = delete;
    ForwardClient& operator=(const ForwardClient&) = delete;

    struct Impl;

private:
    friend Task<http::Response> proxy_http_request(ForwardClient&, http::Request&, std::string, std::string,
                                                   std::optional<http::Headers>);
    std::shared_ptr<Impl> impl_;
};

// Replays `req` against `target_url` and relays the answer (marked proxied).
// An upstream that cannot be reached gives 502 {"detail": unreachable_message}.
Task<http::Response> proxy_http_request(ForwardClient& client, http::Request& req, std::string target_url,
                                        std::string unreachable_message,
                                        std::optional<http::Headers> extra_headers = std::nullopt);

// The Python fallback for one request: 404 {"detail":"Not Found"} without a
// configured back end; otherwise waits for a supervised child that is not
// ready yet, forwards, and empties the user and session caches after
// changes made through it.
Task<http::Response> forward_to_python(AppState& state, ForwardClient& client, http::Request& req);

// The handler of the fallback routes (any method).
http::Handler forward_to_python_fallback(std::shared_ptr<AppState> state);

// The any-method fallback routes "/api/notes/merge", "/api/images/cleanup"
// and "/api/{*path}", bodies unlimited.
void add_python_fallback_routes(http::Router& router, std::shared_ptr<AppState> state);

// The logged form of a URL: values of "token=" query parts masked.
std::string url_for_log(std::string_view url);

}  // namespace pagelark::proxy
