#pragma once
// Rows the outer middlewares write after the answer has gone: visits of the
// web site's pages and the server's own 500 answers. Failures are dropped.
#include <string>

#include "core/task.hpp"
#include "db/pool.hpp"

namespace pagelark::services {

// Empty user agent and referer are stored as NULL.
Task<void> record_website_visit(db::Pool pool, std::string ip, std::string user_agent, std::string path,
                                std::string referer);
Task<void> record_error_event(db::Pool pool, std::string method, std::string path);

}  // namespace pagelark::services
