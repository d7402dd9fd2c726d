#pragma once
// The reverse proxies whose forwarding header is believed, and how many of
// them stand in a row before the server. Light header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::http {

// An IPv4 or IPv6 block; IPv4 in the first four bytes.
struct AddressRange {
    bool v6 = false;
    std::array<std::uint8_t, 16> prefix{};
    int bits = 0;
    bool operator==(const AddressRange&) const = default;
};

// "loopback" (127.0.0.0/8, ::1), "private" (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fc00::/7), addresses and CIDR blocks, separated by commas
// or blanks; the error names the first entry that is none of these.
struct AddressRangesOrError {
    std::vector<AddressRange> ranges;
    std::string error;
};
AddressRangesOrError parse_address_ranges(std::string_view list);

struct TrustedProxies {
    // The peers that may name the client (TRUSTED_PROXIES): the local proxy
    // unless set otherwise.
    std::vector<AddressRange> peers = parse_address_ranges("loopback").ranges;
    // Proxies in a row, the last of them the peer (TRUSTED_PROXY_HOPS): the
    // client is the entry the first of them appended, this many from the right.
    std::size_t hops = 1;

    // An IPv4-mapped IPv6 address counts as its IPv4 one.
    bool trusts(std::string_view ip) const noexcept;
};

}  // namespace pagelark::http
