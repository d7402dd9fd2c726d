#include "core/address_key.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace pagelark {

std::string address_share_key(std::string_view address) {
    // Addresses come from the peer or a trusted proxy's header: bounded here
    // all the same, as a key kept while its bodies are read.
    std::string text(address.substr(0, 64));
    in6_addr v6{};
    if (text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
        char out[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(out) + "/64";
    }
    return text;
}

}  // namespace pagelark
