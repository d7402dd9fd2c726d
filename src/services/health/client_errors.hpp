#pragma once
// Front-end error reports are stored in the background: the report is
// answered at once and a failed insert costs only that row.
#include <optional>
#include <string>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct ClientErrorInsert {
    db::Pool pool;
    std::string kind;
    std::optional<std::string> version, platform, message, stack, page, trail, user_agent;
};
// Logs a failure at warn level and returns.
Task<void> insert_client_error(ClientErrorInsert job);
void spawn_client_error_insert(Process& state, ClientErrorInsert job);

}  // namespace pagelark::services
