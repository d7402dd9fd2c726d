#include "routers/admin_access.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/console_access.hpp"

namespace pagelark::routers {

void add_admin_access_routes(http::Router& router, std::shared_ptr<AppState> state) {
    namespace svc = services;
    const auto headers = header_record<svc::ConsoleHeaders>;
    router.get("/api/admin/access/status",
               admin_account(state, calls(svc::console_access_status, user_id, user_row, headers, answer_py)));
    router.post("/api/admin/access/unlock",
                admin_account(state, calls(svc::unlock_console, user_id, user_row, body<svc::AdminUnlockIn>,
                                           answer_py)));
    router.post("/api/admin/access/lock",
                admin_account(state, calls(svc::lock_console, headers, answer_fixed(R"({"unlocked":false})"))));
}

}  // namespace pagelark::routers
