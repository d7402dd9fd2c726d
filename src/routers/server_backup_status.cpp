#include "routers/server_backup_status.hpp"

#include "extractors/auth.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/server_backup/status_report.hpp"

namespace pagelark::routers {

namespace sb = services::server_backup;

namespace {

Task<http::Response> get_backup_status(std::shared_ptr<AppState> state, http::Request&, const AuthUser&) {
    auto work = [state] {
        return sb::build_user_backup_summary(process_of(*state).config.paths->data_dir, process_of(*state).clock);
    };
    co_return answer_py(co_await process_of(*state).runtime.blocking(std::move(work)));
}

}  // namespace

http::Router server_backup_status_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/backup/status", signed_in(state, get_backup_status));
    return r;
}

}  // namespace pagelark::routers
