#include "routers/admin_dashboard.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_dashboard.hpp"

namespace pagelark::routers {

http::Router admin_dashboard_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/admin/dashboard",
          admin(state, [](AppState& s, http::Request&, const AdminUser&) -> Task<http::Response> {
              std::string body = co_await services::admin::admin_dashboard_json(s);
              co_return http::Response::json(std::move(body));
          }));
    return r;
}

}  // namespace pagelark::routers
