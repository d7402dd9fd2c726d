/*
 * Answers API requests with a 503 and a retry hint while the shared maintenance state reports a
 * restore, before any later handler runs.
 */
#include "middleware/restore_gate.hpp"

#include "error.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/maintenance.hpp"
#include "state.hpp"

namespace pagelark::middleware {

namespace {

constexpr std::string_view kRestoreMessage = "数据恢复维护中，服务暂时不可用，请稍后重试";
constexpr std::uint64_t kRetryAfterSecs = 120;

}  // namespace

bool is_restore_exempt_path(std::string_view path) noexcept {
    // The trailing slash counts: "/api" alone is exempt, "/api/notes" is not.
    if (!path.starts_with("/api/")) return true;
    if (path == "/api/health") return true;
    // Co-editing sockets tell a restore by their own close code (1013).
    if (path.starts_with("/api/ws/")) return true;
    // Plain prefixes: the restore itself is driven through these areas.
    return path.starts_with("/api/admin/backup") || path.starts_with("/api/admin/access");
}

http::Middleware restore_gate_middleware(std::shared_ptr<AppState> state) {
    return [state](http::Request& req, http::Next next) -> Task<http::Response> {
        std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
        // The path is tested first, so exempt requests never query the maintenance state. It is
        // read once on entry: a request already past this check when a restore begins is not
        // stopped here.
        if (!is_restore_exempt_path(path) && state->backup->maintenance.is_restore_in_progress()) {
            co_return app_error_into_response(service_unavailable(kRestoreMessage, kRetryAfterSecs));
        }
        co_return co_await next(req);
    };
}

}  // namespace pagelark::middleware
