#pragma once
// Times every API request into AppState::perf_samples and records this
// server's own 500 answers in error_events.
#include <memory>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::middleware {

// The route template of the forwarding catch-all; such requests are labelled
// by their path instead.
inline constexpr std::string_view kForwardRoute = "/api/{*path}";

// Empty segments dropped, all-digit segments as "{id}":
// "/api/notes/123/backlinks" -> "/api/notes/{id}/backlinks", "" -> "/".
std::string metrics_path_label(std::string_view path);

// The label a request's sample is kept under: the matched template, the
// path label for the forwarding catch-all, the path when nothing matched.
std::string metrics_route_label(std::string_view route_template, std::string_view path);

http::Middleware request_metrics_middleware(std::shared_ptr<AppState> state);

}  // namespace pagelark::middleware
