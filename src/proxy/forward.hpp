#pragma once
// Forwarding of requests to a back end on this machine (the Python back end,
// the sibling tool): bodies stream both ways, never held whole in memory.
// Register the handlers with relay_route_options() so that the request body
// reaches them unread, as it arrives. They are open: the back end behind the
// relay decides who may send what.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::proxy {

// No body limit, the body read by the handler as it arrives.
http::RouteOptions relay_route_options();

// connection, keep-alive, proxy-authenticate, proxy-authorization, te,
// trailers, transfer-encoding, upgrade, host (ASCII case ignored).
bool is_hop_by_hop_header(std::string_view name) noexcept;

// Replays `req` against `target_url` with the shared loopback client and
// relays the answer (marked proxied). Both bodies stream, both ways at once:
// the request body is pulled from the connection as the upstream takes it,
// also while the upstream's answer is being relayed. An upstream that cannot
// be reached gives 502 {"detail": unreachable_message}.
Task<http::Response> proxy_http_request(Process& state, http::Request& req, std::string target_url,
                                        std::string unreachable_message,
                                        std::optional<http::Headers> extra_headers = std::nullopt);

// The Python fallback for one request: 404 {"detail":"Not Found"} without a
// configured back end; otherwise waits for a supervised child that is not
// ready yet, forwards, and empties the user and session caches after
// changes made through it.
Task<http::Response> forward_to_python(Process& state, http::Request& req);

// The handler of the fallback routes (any method).
http::RouteHandler forward_to_python_fallback(std::shared_ptr<AppState> state);

// The any-method fallback routes "/api/notes/merge", "/api/images/cleanup"
// and "/api/{*path}", bodies streamed.
void add_python_fallback_routes(http::Router& router, std::shared_ptr<AppState> state);

// The logged form of a URL: values of "token=" query parts masked.
std::string url_for_log(std::string_view url);

}  // namespace pagelark::proxy
