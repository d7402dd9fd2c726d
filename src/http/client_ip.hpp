#pragma once
// The client's address as handlers record it, from the peer and the
// forwarding headers.
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace pagelark {

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_ip(std::string_view ip) noexcept;

// With `trust` on and the connection coming from a loopback peer (the local
// reverse proxy), the left-most entry of the first "x-forwarded-for" header;
// otherwise the peer's IP, or "unknown" without a peer. A remote client
// cannot choose its own address through the header.
std::string client_ip_from_forwarded(const http::Headers& headers, const std::optional<http::PeerAddress>& peer,
                                     bool trust);

}  // namespace pagelark
