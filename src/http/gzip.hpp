#pragma once
// Response compression as a middleware: gzip at level 6, streamed, for
// responses of unknown size or at least 500 bytes; never event streams,
// already encoded or ranged answers, WebSocket upgrades, or skipped routes
// (by default every route under "/uploads/").
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/runtime.hpp"
#include "http/router.hpp"

namespace pagelark::http {

struct GzipOptions {
    std::size_t min_size = 500;
    int level = 6;
    // Requests whose answers are never compressed; empty means the default
    // (matched route under "/uploads/").
    std::function<bool(const Request&)> skip;
};

// `rt` reads file bodies on its blocking pool while they are compressed.
Middleware gzip_middleware(Runtime& rt, GzipOptions options = {});

// Whether an Accept-Encoding value accepts gzip with a quality above zero.
bool accepts_gzip(std::string_view accept_encoding);

// Compresses a whole buffer the same way (tests, small bodies).
std::string gzip_compress(std::string_view data, int level = 6);

}  // namespace pagelark::http
