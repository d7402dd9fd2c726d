#include "routers/accounts_points.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/points.hpp"

namespace pagelark::routers {

void add_accounts_points_routes(http::Router& router, std::shared_ptr<AppState> state) {
    namespace svc = services;
    router.get("/api/points/me", signed_in(state, calls(svc::load_points_balance, user_id, answer_py)));
    router.get("/api/points/me/logs",
               signed_in(state, calls(svc::my_point_logs, user_id, query<svc::PointLogsQuery>, answer_py)));
    router.get("/api/points/me/invite", signed_in(state, calls(svc::my_invite, user_id, answer_py)));
}

}  // namespace pagelark::routers
