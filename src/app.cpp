#include "app.hpp"

#include "http/gzip.hpp"
#include "middleware/client_address.hpp"
#include "middleware/cors.hpp"
#include "middleware/request_metrics.hpp"
#include "middleware/restore_gate.hpp"
#include "routers/admin_access.hpp"
#include "routers/auth.hpp"
#include "routers/auth_misc.hpp"
#include "routers/points.hpp"
#include "routers/health.hpp"
#include "state.hpp"
#include "static_files/static_files.hpp"

namespace pagelark {

namespace {

// Stand-in until the Python forwarder is wired in: without a back end every
// unclaimed /api/ path is answered 404.
http::Handler forward_to_python_fallback(std::shared_ptr<AppState>) {
    return [](http::Request&) -> Task<http::Response> {
        co_return http::Response::json(R"({"detail":"Not Found"})", 404);
    };
}

void add_api_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
    routers::add_health_route(router, state);
    // Module routers, in their fixed order.
    routers::add_auth_routes(router, state);
    routers::add_points_routes(router, state);
    routers::add_auth_misc_routes(router, state);
    routers::add_client_errors_route(router, state);
    routers::add_admin_access_routes(router, state);

    auto forward = forward_to_python_fallback(state);
    router.any("/api/{*path}", forward);
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state) {
    // Fails start-up for a "*" origin before anything else is built.
    auto cors = middleware::make_cors_policy(state->config.cors_origins);

    auto router = std::make_shared<http::Router>();
    add_api_routes(*router, state);
    static_files::add_static_routes(*router, state);
    router->fallback(static_files::spa_fallback_handler(state));
    static_files::add_upload_route(*router, state);

    // Outermost first; each wraps every route and the fallback after routing.
    router->use(middleware::restore_gate_middleware(state));
    router->use(middleware::request_metrics_middleware(state));
    router->use(middleware::client_address_middleware(state));
    router->use(middleware::cors_middleware(std::move(cors)));
    router->set_default_body_limit(http::kDefaultBodyLimit);
    // Leaves the uploads route and event streams alone.
    router->use(http::gzip_middleware(state->runtime));
    return router;
}

}  // namespace pagelark
