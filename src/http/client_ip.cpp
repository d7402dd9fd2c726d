/*
 * Turns textual IP addresses and address lists into bit ranges and uses them to decide which
 * address a request is recorded under. A configured list is parsed once into ranges, each with its
 * host bits cleared. A peer's address goes through the same parser and is matched against those
 * ranges, and only a match lets the forwarding header be read. Addresses are held as bytes in
 * network order, with IPv4-mapped IPv6 folded into IPv4 so that both spellings of one host match
 * the same range.
 */
#include "http/client_ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/utf8.hpp"

namespace pagelark {

namespace http {
namespace {

// An address as a range of its full length; IPv4-mapped IPv6 as IPv4.
std::optional<AddressRange> parse_address(std::string_view ip) {
    // inet_pton needs a terminated string, which a view into a longer list does not provide.
    const std::string text(ip);
    AddressRange a;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memcpy(a.prefix.data(), &v4, 4);
        a.bits = 32;
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
        std::memcpy(a.prefix.data(), v6.s6_addr + 12, 4);
        a.bits = 32;
        return a;
    }
    a.v6 = true;
    std::memcpy(a.prefix.data(), v6.s6_addr, 16);
    a.bits = 128;
    return a;
}

bool in_range(const AddressRange& address, const AddressRange& range) {
    // Without this an IPv4 range would be compared with the leading bytes of an IPv6 address.
    if (address.v6 != range.v6) return false;
    const int full = range.bits / 8, rest = range.bits % 8;
    if (!std::equal(range.prefix.begin(), range.prefix.begin() + full, address.prefix.begin())) return false;
    // Also keeps a full-length range from indexing past its last byte: 128 bits give full = 16 and
    // rest = 0.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    const auto at = static_cast<std::size_t>(full);
    return (address.prefix[at] & mask) == (range.prefix[at] & mask);
}

std::optional<AddressRange> parse_range(std::string_view entry) {
    const auto slash = entry.find('/');
    auto range = parse_address(entry.substr(0, slash));
    if (!range) return std::nullopt;
    if (slash != std::string_view::npos) {
        // A mapped IPv4 block is written with its IPv6 length.
        const bool mapped = !range->v6 && entry.substr(0, slash).find(':') != std::string_view::npos;
        const auto bits_text = entry.substr(slash + 1);
        int bits = -1;
        auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
        if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) return std::nullopt;
        if (mapped) bits -= 96;
        if (bits < 0 || bits > range->bits) return std::nullopt;
        range->bits = bits;
    }
    // Host bits cleared, so that equal blocks compare equal.
    for (int i = range->bits; i < 128; ++i)
        range->prefix[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    return range;
}

}  // namespace

AddressRangesOrError parse_address_ranges(std::string_view list) {
    AddressRangesOrError out;
    std::string_view rest = list;
    while (!rest.empty()) {
        const auto cut = rest.find_first_of(", \t");
        const auto entry = rest.substr(0, cut);
        // The last entry needs its own case: npos + 1 wraps to 0, which would yield the same text
        // forever.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (entry.empty()) continue;
        const std::string lower = utf8::to_lower_ascii(entry);
        std::vector<std::string_view> named;
        if (lower == "loopback") {
            named = {"127.0.0.0/8", "::1/128"};
        } else if (lower == "private") {
            named = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
        } else {
            named = {entry};
        }
        for (auto text : named) {
            auto range = parse_range(text);
            if (!range) {
                // One bad entry voids the whole list, so a caller gets either every range or none,
                // with the entry as it was written.
                out.error = std::string(entry);
                out.ranges.clear();
                return out;
            }
            if (std::find(out.ranges.begin(), out.ranges.end(), *range) == out.ranges.end())
                out.ranges.push_back(*range);
        }
    }
    return out;
}

bool TrustedProxies::trusts(std::string_view ip) const noexcept {
    const auto address = parse_address(ip);
    if (!address) return false;
    // With no ranges configured this is false for every address.
    return std::any_of(peers.begin(), peers.end(), [&](const AddressRange& r) { return in_range(*address, r); });
}

}  // namespace http

bool is_loopback_ip(std::string_view ip) noexcept {
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// The entry `hops` from the right of every "x-forwarded-for" line taken in
// order as one list (a proxy may add a line of its own rather than append),
// the left-most when there are fewer; none when it is unusable.
std::optional<std::string_view> appended_entry(const http::Headers& headers, std::size_t hops) {
    const auto lines = headers.get_all("x-forwarded-for");
    if (lines.empty()) return std::nullopt;
    // Zero hops count as one; otherwise the loop below would take nothing.
    hops = std::max<std::size_t>(hops, 1);
    std::optional<std::string_view> found;
    // The hop count carries over from line to line, last line first. With lines "a, b" and "c" and
    // 2 hops, "c" uses one and "b" the other; with 5 hops the walk runs out at "a", which stays in
    // found.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view text = *line;
        while (hops > 0) {
            const auto comma = text.rfind(',');
            found = comma == std::string_view::npos ? text : text.substr(comma + 1);
            --hops;
            if (comma == std::string_view::npos) break;
            text = text.substr(0, comma);
        }
        if (hops == 0) break;
    }
    if (!found) return std::nullopt;
    const auto entry = utf8::trim_blanks(*found);
    // An empty entry still used up a hop: "a,,b" with 2 hops lands on the gap and gives none,
    // rather than moving on to "a".
    if (entry.empty() || !utf8::is_visible_ascii(entry)) return std::nullopt;
    return entry;
}

}  // namespace

std::string client_ip_from_forwarded(const http::Headers& headers, const std::optional<http::PeerAddress>& peer,
                                     bool trust, const http::TrustedProxies& proxies) {
    if (trust && peer && proxies.trusts(peer->ip)) {
        // An unusable entry falls through to the peer's own address.
        if (auto entry = appended_entry(headers, proxies.hops)) return std::string(*entry);
    }
    if (peer) return peer->ip;
    return "unknown";
}

}  // namespace pagelark
