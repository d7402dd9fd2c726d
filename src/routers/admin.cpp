#include "routers/admin.hpp"

#include <chrono>

#include "core/time.hpp"
#include "core/validation.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_list.hpp"
#include "services/admin/admin_points.hpp"
#include "services/admin/admin_users.hpp"
#include "services/admin/admin_visits.hpp"

namespace pagelark::routers {

namespace {

namespace svc = services::admin;

// A paged list's query: the page, then the page size, each refused in turn.
struct ListQuery {
    svc::AdminListQuery q;
    std::int64_t page = 0;
    std::int64_t page_size = 0;
};

ListQuery read_list_query(const Request& req) {
    ListQuery out{svc::read_admin_list_query(req.query)};
    out.page = svc::parse_admin_page(out.q.page);
    out.page_size = svc::parse_admin_page_size(out.q.page_size);
    return out;
}

Task<Response> points_users(Process& s, Request& req, const AdminUser&) {
    auto list = read_list_query(req);
    co_return answer_py(
        co_await svc::admin_points_users(s, list.page, list.page_size, svc::trimmed_search(list.q.query)));
}

Task<Response> point_logs(Process& s, Request& req, const AdminUser&) {
    auto list = read_list_query(req);
    std::optional<UserId> user;
    if (list.q.user_id && !list.q.user_id->empty())
        user = UserId{svc::parse_query_int("user_id", *list.q.user_id, INT64_MIN, INT64_MAX)};
    co_return answer_py(
        co_await svc::admin_point_logs(s, list.page, list.page_size, user, svc::trimmed_search(list.q.reason)));
}

Task<Response> adjust_points(Process& s, Request& req, const AdminUser&) {
    auto body = read_object_body(req.headers, req.body);
    auto in = svc::parse_adjust_points_body(body);
    co_return answer_py(co_await svc::admin_adjust_points(s, in));
}

Task<Response> visits_daily(Process& s, Request& req, const AdminUser&) {
    auto q = svc::read_admin_list_query(req.query);
    std::optional<svc::MonthRange> month;
    if (!q.month || q.month->empty()) {
        auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_cst(s.clock)));
        month = svc::month_range(static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    } else {
        month = svc::parse_visit_month(*q.month);
        if (!month) throw bad_request("month 格式应为 YYYY-MM");
    }
    co_return answer_py(co_await svc::admin_visits_daily(s, *month));
}

Task<Response> visitors(Process& s, Request& req, const AdminUser&) {
    auto list = read_list_query(req);
    co_return answer_py(
        co_await svc::admin_visitors(s, list.page, list.page_size, svc::trimmed_search(list.q.query)));
}

Task<Response> visit_logs(Process& s, Request& req, const AdminUser&) {
    auto q = svc::read_admin_list_query(req.query);
    if (!q.ip) {
        throw validation_issues(
            {Issue{"missing", {PyValue("query"), PyValue("ip")}, "Field required", PyValue(), {}}});
    }
    std::int64_t limit = q.limit ? svc::parse_query_int("limit", *q.limit, 1, 200) : 50;
    co_return answer_py(co_await svc::admin_visit_logs(s, *q.ip, limit));
}

}  // namespace

http::Router admin_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/admin/overview", admin(state, calls(svc::admin_overview, answer_py)));
    r.get("/api/admin/users", admin(state, calls(svc::admin_users, answer_py)));
    r.post("/api/admin/users/{user_id}/reset-password",
           admin(state, calls(svc::admin_reset_password, path_id<UserId>("user_id"), answer_py)));
    r.get("/api/admin/users/{user_id}/profile",
          admin(state, calls(svc::admin_user_profile, path_id<UserId>("user_id"), answer_py)));
    r.get("/api/admin/points/overview", admin(state, calls(svc::admin_points_overview, answer_py)));
    r.get("/api/admin/points/users", admin(state, points_users));
    r.get("/api/admin/points/logs", admin(state, point_logs));
    r.post("/api/admin/points/adjust", admin(state, adjust_points));
    r.get("/api/admin/visits/overview", admin(state, calls(svc::admin_visits_overview, answer_py)));
    r.get("/api/admin/visits/daily", admin(state, visits_daily));
    r.get("/api/admin/visits", admin(state, visitors));
    r.get("/api/admin/visits/logs", admin(state, visit_logs));
    r.get("/api/admin/email-logs", admin(state, calls(svc::admin_email_logs, answer_py)));
    return r;
}

}  // namespace pagelark::routers
