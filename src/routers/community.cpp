#include "routers/community.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/community/activities.hpp"
#include "services/community/admin_readers.hpp"
#include "services/community/digests.hpp"
#include "services/community/reports.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::community;

[[noreturn]] void refuse(std::vector<Issue> issues) { throw validation_issues(std::move(issues)); }

// The body's members, or its Issues appended.
std::optional<svc::ReportHandleIn> read_report_handle_body(const OptionalBody& body, std::vector<Issue>& issues) {
    auto obj = svc::require_body_object(body);
    if (auto* issue = std::get_if<Issue>(&obj)) {
        issues.push_back(std::move(*issue));
        return std::nullopt;
    }
    const auto& value = std::get<PyValue>(obj);
    svc::ReportHandleIn in;
    bool ok = true;
    if (auto* a = value.find("action")) {
        if (a->is_str())
            in.action = a->as_str();
        else {
            issues.push_back(body_field_issue_str("action", "string_type", "Input should be a valid string", *a));
            ok = false;
        }
    } else {
        issues.push_back(body_field_issue_str("action", "missing", "Field required", value));
        ok = false;
    }
    if (auto* n = value.find("note"); n && !n->is_null()) {
        if (n->is_str())
            in.note = n->as_str();
        else {
            issues.push_back(body_field_issue_str("note", "string_type", "Input should be a valid string", *n));
            ok = false;
        }
    }
    if (!ok) return std::nullopt;
    return in;
}

Task<Response> list_content_reports(Process& s, Request& req, const AdminUser&) {
    std::vector<Issue> issues, bounds;
    svc::ReportListQuery q;
    auto raw_page = svc::last_query_value(req.query, "page");
    auto raw_size = svc::last_query_value(req.query, "page_size");
    std::size_t before = 0;
    q.page = svc::query_int(issues, "page", raw_page, 1);
    bool page_ok = issues.size() == before;
    before = issues.size();
    q.page_size = svc::query_int(issues, "page_size", raw_size, 20);
    bool size_ok = issues.size() == before;
    if (page_ok) svc::check_query_int_bounds(bounds, "page", raw_page, q.page, false);
    if (size_ok) svc::check_query_int_bounds(bounds, "page_size", raw_size, q.page_size, true);
    for (auto& b : bounds) issues.push_back(std::move(b));
    if (!issues.empty()) refuse(std::move(issues));
    if (auto status = svc::last_query_value(req.query, "status")) q.status = *status;
    co_return answer_py(co_await svc::list_content_reports(s, std::move(q)));
}

// What these routes decode before the administrator is checked.
OptionalBody decoded_body(const Request& req) { return read_optional_body(req.headers, req.body); }

Task<Response> handle_content_report(Process& s, Request& req, const AdminUser& admin, OptionalBody body) {
    std::vector<Issue> issues;
    auto id = svc::read_path_id("report_id", path_text(req, "report_id"));
    if (auto* issue = std::get_if<Issue>(&id)) issues.push_back(std::move(*issue));
    auto in = read_report_handle_body(body, issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::handle_content_report(
        s, admin.auth.caller(), ContentReportId{std::get<std::int32_t>(id)}, std::move(*in)));
}

Task<Response> generate_weekly_digest(Process& s, Request&, const AdminUser&, OptionalBody body) {
    auto obj = svc::require_body_object(body);
    if (auto* issue = std::get_if<Issue>(&obj)) refuse({std::move(*issue)});
    bool publish = true;
    if (auto* v = std::get<PyValue>(obj).find("publish")) {
        auto flag = svc::validate_bool_field("publish", *v);
        if (auto* issue = std::get_if<Issue>(&flag)) refuse({std::move(*issue)});
        publish = std::get<bool>(flag);
    }
    co_return answer_py(co_await svc::build_weekly_digest(s, publish));
}

Task<Response> create_topic_activity(Process& s, Request&, const AdminUser&, OptionalBody body) {
    std::vector<Issue> issues;
    auto in = svc::read_topic_activity_create_body(body, issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::create_topic_activity(s, std::move(*in)), 201);
}

Task<Response> update_topic_activity(Process& s, Request& req, const AdminUser&, OptionalBody body) {
    std::vector<Issue> issues;
    auto id = svc::read_path_id("activity_id", path_text(req, "activity_id"));
    if (auto* issue = std::get_if<Issue>(&id)) issues.push_back(std::move(*issue));
    auto in = svc::read_topic_activity_update_body(body, issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(
        co_await svc::update_topic_activity(s, TopicActivityId{std::get<std::int32_t>(id)}, std::move(*in)));
}

}  // namespace

http::Router community_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The bodies are decoded before the administrator is checked.
    r.get("/api/admin/weekly", admin(state, calls(svc::list_weekly_digests, answer_py)));
    r.post("/api/admin/weekly/generate", admin_late(state, decoded_body, generate_weekly_digest));
    r.get("/api/admin/activities", admin(state, calls(svc::list_topic_activities, answer_py)));
    r.post("/api/admin/activities", admin_late(state, decoded_body, create_topic_activity));
    r.patch("/api/admin/activities/{activity_id}", admin_late(state, decoded_body, update_topic_activity));
    r.get("/api/admin/reports", admin(state, list_content_reports));
    r.post("/api/admin/reports/{report_id}/handle", admin_late(state, decoded_body, handle_content_report));
    return r;
}

}  // namespace pagelark::routers
