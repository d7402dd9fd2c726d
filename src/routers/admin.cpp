#include "routers/admin.hpp"

#include <chrono>

#include "core/time.hpp"
#include "core/validation.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/notes.hpp"
#include "services/admin/admin_list.hpp"
#include "services/admin/admin_points.hpp"
#include "services/admin/admin_users.hpp"
#include "services/admin/admin_visits.hpp"
#include "state.hpp"

namespace pagelark::routers {

namespace {

namespace admin = services::admin;
using http::Request;
using http::Response;

Task<Response> overview(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    co_return Response::json(co_await admin::admin_overview_json(s));
}

Task<Response> users(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    co_return Response::json(co_await admin::admin_users_json(s));
}

Task<Response> reset_password(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto user_id = path_i64(req, "user_id");
    co_return Response::json(co_await admin::admin_reset_password_json(s, user_id));
}

Task<Response> profile(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto user_id = path_i64(req, "user_id");
    co_return Response::json(co_await admin::admin_user_profile_json(s, user_id));
}

Task<Response> points_overview(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    co_return Response::json(co_await admin::admin_points_overview_json(s));
}

Task<Response> points_users(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto q = admin::read_admin_list_query(req.query);
    auto page = admin::parse_admin_page(q.page);
    auto page_size = admin::parse_admin_page_size(q.page_size);
    co_return Response::json(co_await admin::admin_points_users_json(s, page, page_size, admin::trimmed_search(q.query)));
}

Task<Response> point_logs(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto q = admin::read_admin_list_query(req.query);
    auto page = admin::parse_admin_page(q.page);
    auto page_size = admin::parse_admin_page_size(q.page_size);
    std::optional<std::int64_t> user_id;
    if (q.user_id && !q.user_id->empty())
        user_id = admin::parse_query_int("user_id", *q.user_id, INT64_MIN, INT64_MAX);
    co_return Response::json(
        co_await admin::admin_point_logs_json(s, page, page_size, user_id, admin::trimmed_search(q.reason)));
}

Task<Response> adjust_points(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto body = read_object_body(req.headers, req.body);
    auto in = admin::parse_adjust_points_body(body);
    co_return Response::json(co_await admin::admin_adjust_points_json(s, in));
}

Task<Response> visits_overview(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    co_return Response::json(co_await admin::admin_visits_overview_json(s));
}

Task<Response> visits_daily(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto q = admin::read_admin_list_query(req.query);
    std::optional<admin::MonthRange> month;
    if (!q.month || q.month->empty()) {
        auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_cst(s.clock)));
        month = admin::month_range(static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    } else {
        month = admin::parse_visit_month(*q.month);
        if (!month) throw bad_request("month 格式应为 YYYY-MM");
    }
    co_return Response::json(co_await admin::admin_visits_daily_json(s, *month));
}

Task<Response> visitors(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto q = admin::read_admin_list_query(req.query);
    auto page = admin::parse_admin_page(q.page);
    auto page_size = admin::parse_admin_page_size(q.page_size);
    co_return Response::json(co_await admin::admin_visitors_json(s, page, page_size, admin::trimmed_search(q.query)));
}

Task<Response> visit_logs(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    auto q = admin::read_admin_list_query(req.query);
    if (!q.ip) {
        throw RejectResponse(validation_error_response(
            {Issue{"missing", {PyValue("query"), PyValue("ip")}, "Field required", PyValue(), {}}}));
    }
    std::int64_t limit = q.limit ? admin::parse_query_int("limit", *q.limit, 1, 200) : 50;
    co_return Response::json(co_await admin::admin_visit_logs_json(s, *q.ip, limit));
}

Task<Response> email_logs(AppState& s, Request& req) {
    co_await extractors::extract_admin_user(s, req);
    co_return Response::json(co_await admin::admin_email_logs_json(s));
}

}  // namespace

http::Router admin_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/admin/overview", bind(&overview));
    r.get("/api/admin/users", bind(&users));
    r.post("/api/admin/users/{user_id}/reset-password", bind(&reset_password));
    r.get("/api/admin/users/{user_id}/profile", bind(&profile));
    r.get("/api/admin/points/overview", bind(&points_overview));
    r.get("/api/admin/points/users", bind(&points_users));
    r.get("/api/admin/points/logs", bind(&point_logs));
    r.post("/api/admin/points/adjust", bind(&adjust_points));
    r.get("/api/admin/visits/overview", bind(&visits_overview));
    r.get("/api/admin/visits/daily", bind(&visits_daily));
    r.get("/api/admin/visits", bind(&visitors));
    r.get("/api/admin/visits/logs", bind(&visit_logs));
    r.get("/api/admin/email-logs", bind(&email_logs));
    return r;
}

}  // namespace pagelark::routers
