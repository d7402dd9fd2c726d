#include "http/client_ip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/utf8.hpp"

namespace pagelark {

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

std::string client_ip_from_forwarded(const http::Headers& headers, const std::optional<http::PeerAddress>& peer,
                                     bool trust) {
    if (trust && peer && is_loopback_ip(peer->ip)) {
        if (auto xff = headers.get("x-forwarded-for")) {
            if (utf8::is_visible_ascii(*xff)) {
                auto first = utf8::trim(xff->substr(0, xff->find(',')));
                if (!first.empty()) return std::string(first);
            }
        }
    }
    if (peer) return peer->ip;
    return "unknown";
}

}  // namespace pagelark
