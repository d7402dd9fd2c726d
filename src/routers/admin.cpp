#include "routers/admin.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_list.hpp"
#include "services/admin/admin_points.hpp"
#include "services/admin/admin_users.hpp"
#include "services/admin/admin_visits.hpp"

namespace pagelark::routers {

namespace {

namespace svc = services::admin;

// The adjustment's body: its first problem is the answer, a list of one issue.
svc::AdjustPointsIn adjust_points_body(const Request& req) {
    return svc::parse_adjust_points_body(read_object_body(req.headers, req.body));
}

}  // namespace

http::Router admin_router(std::shared_ptr<AppState> state) {
    const auto search_page = query<svc::AdminSearchPageIn>;
    http::Router r;
    r.get("/api/admin/overview", admin(state, calls(svc::admin_overview, answer_py)));
    r.get("/api/admin/users", admin(state, calls(svc::admin_users, answer_py)));
    r.post("/api/admin/users/{user_id}/reset-password",
           admin(state, calls(svc::admin_reset_password, path_id<UserId>("user_id"), answer_py)));
    r.get("/api/admin/users/{user_id}/profile",
          admin(state, calls(svc::admin_user_profile, path_id<UserId>("user_id"), answer_py)));
    r.get("/api/admin/points/overview", admin(state, calls(svc::admin_points_overview, answer_py)));
    r.get("/api/admin/points/users", admin(state, calls(svc::admin_points_users, search_page, answer_py)));
    r.get("/api/admin/points/logs",
          admin(state, calls(svc::admin_point_logs, query<svc::AdminPointLogsIn>, answer_py)));
    r.post("/api/admin/points/adjust", admin(state, calls(svc::admin_adjust_points, adjust_points_body, answer_py)));
    r.get("/api/admin/visits/overview", admin(state, calls(svc::admin_visits_overview, answer_py)));
    r.get("/api/admin/visits/daily", admin(state, calls(svc::admin_visits_daily, query<svc::AdminMonthIn>, answer_py)));
    r.get("/api/admin/visits", admin(state, calls(svc::admin_visitors, search_page, answer_py)));
    r.get("/api/admin/visits/logs",
          admin(state, calls(svc::admin_visit_logs, query<svc::AdminVisitLogsIn>, answer_py)));
    r.get("/api/admin/email-logs", admin(state, calls(svc::admin_email_logs, answer_py)));
    return r;
}

}  // namespace pagelark::routers
