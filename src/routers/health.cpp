#include "routers/health.hpp"

#include "routers/route_kit.hpp"
#include "services/health/client_errors.hpp"
#include "services/health/health_status.hpp"

namespace pagelark::routers {

void add_health_route(http::Router& router, std::shared_ptr<AppState> state) {
    // Load balancers ask it beside any flood; its answer reads nothing.
    http::RouteOptions at_once;
    at_once.takes_no_turn = true;
    router.get("/api/health", open(state, calls(services::health_answer, answer_py)), at_once);
}

void add_health_client_errors_route(http::Router& router, std::shared_ptr<AppState> state) {
    namespace svc = services;
    // Reports come from pages whether anyone is signed in or not.
    router.post("/api/client-errors",
                open(state, calls(svc::accept_client_error, client_ip(state), body_read_by(svc::ClientErrorBody::read),
                                  answer_fixed(R"({"ok":true})"))),
                http::RouteOptions::limit(svc::kClientErrorBodyLimit));
}

}  // namespace pagelark::routers
