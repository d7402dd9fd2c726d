#pragma once
// The log of the connection's parts, and what their lines say of a request
// and of lines held back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "http/request.hpp"

namespace pagelark::http::wire {

inline spdlog::logger& http_log() { return log::get("pagelark_backend::http"); }

// "POST /api/notes/{note_id}": the route's pattern, never the path itself
// (paths carry share tokens).
inline std::string route_text(const Request& req) {
    return req.method + " " + (req.route.empty() ? std::string("(no route)") : req.route);
}

// " (120 in all since the last such line)": what a throttled line stands for.
inline std::string since_last(std::uint64_t lines) {
    return lines > 1 ? fmt::format(" ({} in all since the last such line)", lines) : std::string();
}
// The same, then " (40 held back over all addresses)": lines of the cause
// for any key that its cap held back since its last line.
inline std::string since_last(const LogThrottle::Lines& lines, std::string_view keys) {
    std::string out = since_last(lines.lines);
    if (lines.capped > 0) out += fmt::format(" ({} held back over all {})", lines.capped, keys);
    return out;
}

}  // namespace pagelark::http::wire
