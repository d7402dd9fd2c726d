#pragma once
// Closes the API while a data restore is in progress.
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::middleware {

// Paths the gate lets through even during a restore: everything outside
// /api/, the health check and the backup and console-access areas.
bool is_restore_exempt_path(std::string_view path) noexcept;

http::Middleware restore_gate_middleware(std::shared_ptr<AppState> state);

}  // namespace pagelark::middleware
