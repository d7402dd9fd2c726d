#pragma once
// Structured console logging: one line per record with a UTC timestamp, the
// level, the target (module path) and the message. Targets follow the
// system's module paths, e.g. "pagelark_backend::services::collab_hub".
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace pagelark::log {

inline constexpr std::string_view kRoot = "pagelark_backend";

// Installs the console sink and the level filter from SPDLOG_LEVEL
// (comma-separated directives: "level" or "target=level"). NO_COLOR set to a
// non-empty value turns colours off. Returns false when already installed.
bool install();

// The logger of a target; its level comes from the filter's most specific
// directive for that target.
spdlog::logger& get(std::string_view target);

inline spdlog::logger& root() { return get(kRoot); }

}  // namespace pagelark::log
