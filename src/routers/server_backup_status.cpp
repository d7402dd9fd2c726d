/*
 * Registers the one status route: signed_in stands in front of user_backup_summary, which is
 * handed no caller id, so the summary isn't asked for per user.
 */
#include "routers/server_backup_status.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/server_backup/status_report.hpp"

namespace pagelark::routers {

http::Router server_backup_status_router(std::shared_ptr<AppState> state) {
    namespace sb = services::server_backup;
    http::Router r;
    r.get("/api/backup/status", signed_in(state, calls(sb::user_backup_summary, answer_py)));
    return r;
}

}  // namespace pagelark::routers
