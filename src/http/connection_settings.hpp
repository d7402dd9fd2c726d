#pragma once
// The bounds of open connections (see http/connection_bound.hpp).
#include <cstdint>

namespace pagelark {

struct ConnectionSettings {
    // HTTP_MAX_CONNECTIONS and HTTP_ADDRESS_MAX_CONNECTIONS: open connections
    // in all and of one client address; 0 (the default) derives them from the
    // process's file limit.
    std::uint64_t http_max_connections = 0;
    std::uint64_t http_address_max_connections = 0;
    // HTTP_USER_MAX_WEBSOCKETS: upgraded WebSockets (co-editing sockets) one
    // signed-in user holds open, and one client address without a sign-in.
    std::uint64_t http_user_max_websockets = 32;
    // HTTP_ANONYMOUS_RATE: requests a second of all callers without a
    // sign-in together while signed-in requests compete; 0: never held.
    std::uint64_t http_anonymous_rate = 1000;
};

}  // namespace pagelark
