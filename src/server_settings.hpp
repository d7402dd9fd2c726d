#pragma once
// How the process meets its clients: the listening address, the origins
// allowed across sites, and whether a proxy's forwarded headers are believed.
#include <cstdint>
#include <string>
#include <vector>

#include "http/trusted_proxies.hpp"

namespace pagelark {

struct ServerSettings {
    std::string host;
    std::uint16_t port = 8002;
    std::vector<std::string> cors_origins;
    bool trust_proxy_headers = true;
    // TRUSTED_PROXIES and TRUSTED_PROXY_HOPS: who may name the client, and
    // which entry of its header does.
    http::TrustedProxies trusted_proxies;
};

}  // namespace pagelark
