#include "routers/admin_dashboard.hpp"

#include "extractors/auth.hpp"
#include "services/admin/admin_dashboard.hpp"
#include "state.hpp"

namespace pagelark::routers {

http::Router admin_dashboard_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/admin/dashboard", [state](http::Request& req) -> Task<http::Response> {
        co_await extractors::extract_admin_user(*state, req);
        std::string body = co_await services::admin::admin_dashboard_json(*state);
        co_return http::Response::json(std::move(body));
    });
    return r;
}

}  // namespace pagelark::routers
