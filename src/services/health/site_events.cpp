/*
 * Inserts one row per website visit or error event on a best-effort basis: a standard exception
 * from the insert is swallowed, so the awaiting caller goes on and the row is lost.
 */
#include "services/health/site_events.hpp"

#include <optional>

namespace pagelark::services {
namespace {

std::optional<std::string> nonempty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

// Parameters are taken by value so that the coroutine's frame owns them while the insert is
// suspended. An empty ip or path is passed on as it is.
Task<void> record_website_visit(db::Pool pool, std::string ip, std::string user_agent, std::string path,
                                std::string referer) {
    try {
        co_await pool.execute(
            "INSERT INTO website_visits (ip, user_agent, path, referer, created_at) VALUES (?, ?, ?, ?, NOW())", ip,
            nonempty(std::move(user_agent)), path, nonempty(std::move(referer)));
    } catch (const std::exception&) {
    }
}

Task<void> record_error_event(db::Pool pool, std::string method, std::string path) {
    try {
        co_await pool.execute("INSERT INTO error_events (method, path, created_at) VALUES (?, ?, NOW())", method,
                              path);
    } catch (const std::exception&) {
    }
}

}  // namespace pagelark::services
