#include "routers/templates.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/templates/templates.hpp"

namespace pagelark::routers {
namespace {

boost::json::value to_json(const PyValue& v) {
    boost::system::error_code ec;
    auto out = boost::json::parse(py_json_text(v, PyJsonStyle::Compact), ec);
    return ec ? boost::json::value(nullptr) : out;
}

[[noreturn]] void refuse_issues(const std::vector<Issue>& issues) {
    std::vector<services::SortedIssueOut> list;
    for (const auto& i : issues) {
        services::SortedIssueOut out{std::nullopt, to_json(i.input), {}, i.msg, i.type};
        for (const auto& l : i.loc) out.loc.push_back(to_json(l));
        if (i.ctx) out.ctx = to_json(*i.ctx);
        list.push_back(std::move(out));
    }
    throw AppError(ErrorKind::ValidationDetail, pagelark::to_json(list));
}

PyValue read_body(const Request& req) {
    auto parsed = parse_object_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const auto* issues = err->issues()) refuse_issues(*issues);
        throw *err->app();
    }
    return std::move(std::get<PyValue>(parsed));
}

Issue member_issue(std::string_view field, std::string kind, std::string msg, PyValue input) {
    return Issue{std::move(kind), {PyValue("body"), PyValue(std::string(field))}, std::move(msg), std::move(input),
                 std::nullopt};
}

// A text member of min..max characters, else its issue.
std::optional<std::string> text_member(std::string_view field, const PyValue& v, std::size_t min, std::size_t max,
                                       std::vector<Issue>& issues) {
    if (!v.is_str()) {
        issues.push_back(member_issue(field, "string_type", "Input should be a valid string", v));
        return std::nullopt;
    }
    std::size_t n = utf8::char_count(v.as_str());
    if (n < min) {
        issues.push_back(set_issue_ctx(member_issue(field, "string_too_short",
                                                    "String should have at least " + std::to_string(min) + " characters", v),
                                       "min_length", static_cast<std::int64_t>(min)));
        return std::nullopt;
    }
    if (n > max) {
        issues.push_back(set_issue_ctx(member_issue(field, "string_too_long",
                                                    "String should have at most " + std::to_string(max) + " characters", v),
                                       "max_length", static_cast<std::int64_t>(max)));
        return std::nullopt;
    }
    return v.as_str();
}

// The lax boolean of the featuring body.
std::variant<bool, Issue> read_featured(const PyValue& body) {
    const PyValue* v = body.find("featured");
    if (!v || v->is_null()) return member_issue("featured", "missing", "Field required", body);
    return validate_lax_bool_field("featured", *v);
}

Task<Response> use_template(Process& s, Request& req, const AuthUser& auth) {
    PyValue body = read_body(req);
    s.rate_limiter->check("tpluse:ip:" + extractors::client_ip_text(s, req), 30, 60);
    std::vector<Issue> issues;
    std::optional<std::string> template_id;
    const PyValue* tid = body.find("template_id");
    if (!tid || tid->is_null())
        issues.push_back(member_issue("template_id", "missing", "Field required", body));
    else
        template_id = text_member("template_id", *tid, 2, 80, issues);
    std::optional<std::string> source = std::string("center");
    if (const PyValue* src = body.find("source")) source = text_member("source", *src, 0, 16, issues);
    if (!issues.empty()) refuse_issues(issues);
    co_await services::record_template_use(s, auth.caller(), *template_id, *source);
    co_return Response::json(R"({"ok":true})");
}

Task<Response> feature_template(Process& s, Request& req, const AdminUser&) {
    std::string token = path_text(req, "token");
    PyValue body = read_body(req);
    auto flag = read_featured(body);
    if (auto* issue = std::get_if<Issue>(&flag)) refuse_issues({std::move(*issue)});
    bool featured = std::get<bool>(flag);
    auto r = co_await services::feature_template(s, token, featured);
    services::FeatureOut out{std::move(token), featured, std::move(r.featured_at), r.rewarded, r.reward_points};
    co_return answer_py(out);
}

}  // namespace

http::Router templates_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/templates/use", signed_in(state, use_template));
    r.get("/api/templates/stats", signed_in(state, calls(services::template_stats, answer_py)));
    r.get("/api/templates/featured", signed_in(state, calls(services::featured_templates, answer_py)));
    r.post("/api/admin/templates/{token}/feature", admin(state, feature_template));
    return r;
}

}  // namespace pagelark::routers
