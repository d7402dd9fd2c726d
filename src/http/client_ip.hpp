#pragma once
// The client's address as handlers record it, from the peer and the
// forwarding headers.
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/trusted_proxies.hpp"

namespace pagelark {

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_ip(std::string_view ip) noexcept;

// With `trust` on and the peer one of `proxies`, the entry of
// "x-forwarded-for" (its lines taken as one list) that the first of
// `proxies.hops` proxies appended: that many from the right, the left-most
// when there are fewer. Entries to its left are the client's own text and
// are never read. An entry that is empty or not visible ASCII, or no header,
// gives the peer's IP; no peer gives "unknown". A single entry is the client
// whatever the hops, so a proxy that sets the header rather than appending
// to it works too.
std::string client_ip_from_forwarded(const http::Headers& headers, const std::optional<http::PeerAddress>& peer,
                                     bool trust, const http::TrustedProxies& proxies);

}  // namespace pagelark
