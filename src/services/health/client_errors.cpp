#include "services/health/client_errors.hpp"

#include "core/log.hpp"
#include "process.hpp"

namespace pagelark::services {

Task<void> insert_client_error(ClientErrorInsert job) {
    try {
        co_await job.pool.execute(
            "INSERT INTO client_errors (kind, version, platform, message, stack, page, trail, user_agent, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            job.kind, job.version, job.platform, job.message, job.stack, job.page, job.trail, job.user_agent);
    } catch (const std::exception& e) {
        log::get("pagelark_backend::routers::client_errors").warn("client_errors insert failed (ignored): {}",
                                                                   e.what());
    }
}

void spawn_client_error_insert(Process& state, ClientErrorInsert job) {
    state.runtime.spawn(insert_client_error(std::move(job)));
}

}  // namespace pagelark::services
