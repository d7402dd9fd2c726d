#include "routers/admin_dashboard.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_dashboard.hpp"

namespace pagelark::routers {

http::Router admin_dashboard_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/admin/dashboard", admin(state, calls(services::admin::admin_dashboard, answer_py)));
    return r;
}

}  // namespace pagelark::routers
