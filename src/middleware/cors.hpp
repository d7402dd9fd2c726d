#pragma once
// CORS for the configured origins: answers every OPTIONS request itself and
// adds the CORS headers to every other answer.
#include <string>
#include <vector>

#include "http/router.hpp"

namespace pagelark::middleware {

struct CorsPolicy {
    std::vector<std::string> origins;  // exact, byte-for-byte matches
};

// Keeps the origins that are valid header values; throws std::invalid_argument
// for a kept "*" (a wildcard cannot be combined with credentials).
CorsPolicy make_cors_policy(const std::vector<std::string>& configured);

http::Middleware cors_middleware(CorsPolicy policy);

}  // namespace pagelark::middleware
