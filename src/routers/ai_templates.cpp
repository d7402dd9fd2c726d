#include "routers/ai_templates.hpp"

#include "core/query.hpp"
#include "core/record.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/ai.hpp"
#include "routers/route_kit.hpp"
#include "services/ai/ai_answers.hpp"
#include "services/ai/ai_bodies.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_store.hpp"
#include "services/ai/ai_text.hpp"

namespace pagelark::routers {
namespace {

namespace ai = services::ai;

void reject_issues(std::vector<Issue>& issues) {
    if (!issues.empty()) throw validation_issues(std::move(issues));
}

// The id alone (DELETE, favourite): a bad one is answered before any query.
AiTemplateId read_template_id(const Request& req) {
    std::vector<Issue> issues;
    auto id = ai::parse_template_id(path_text(req, "template_id"), issues);
    reject_issues(issues);
    return AiTemplateId{*id};
}

// The path id (absent when unreadable; its Issue is already in the list)
// and the body object; an unusable body is answered with both.
struct PathAndBody {
    std::optional<AiTemplateId> id;
    PyValue body;
};

PathAndBody read_template_path_and_body(const Request& req, std::vector<Issue>& issues) {
    PathAndBody out;
    if (auto id = ai::parse_template_id(path_text(req, "template_id"), issues)) out.id = AiTemplateId{*id};
    auto parsed = parse_object_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const auto* body_issues = err->issues()) {
            issues.insert(issues.end(), body_issues->begin(), body_issues->end());
            reject_issues(issues);
        }
        throw *err->app();
    }
    out.body = std::move(std::get<PyValue>(parsed));
    return out;
}

Response template_answer(const ai::AiTemplateRow& row) { return answer_py(ai::ai_template_out(row)); }

Task<Response> list_ai_templates(Process& s, Request& req, const AuthUser& auth) {
    auto query = parse_query_pairs(std::string_view(req.query));
    std::vector<Issue> issues;
    auto limit = ai::query_int_param(query, "limit", 200, 1, 200, true, issues);
    reject_issues(issues);
    co_return answer_py(co_await ai::list_ai_templates(s, auth.caller(), *limit));
}

Task<Response> create_ai_template(Process& s, Request& req, const AuthUser& auth) {
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    auto name = ai::read_body_str_field(body, "name", 1, 100, true, false, issues);
    auto content = ai::read_body_str_field(body, "content", 1, 8000, true, false, issues);
    auto scope = ai::read_body_str_field(body, "scope", 0, 16, false, false, issues);
    auto format = ai::read_body_str_field(body, "output_format", 0, 20, false, false, issues);
    reject_issues(issues);
    ai::AiTemplateCreate in{std::move(*name), std::move(*content), scope.value_or("selection"), format.value_or("")};
    if (auto msg = ai::check_template_scope_and_format(in.scope, in.output_format)) throw unprocessable(*msg);
    co_return template_answer(co_await ai::create_ai_template(s, auth.caller(), std::move(in)));
}

Task<Response> update_ai_template(Process& s, Request& req, const AuthUser& auth) {
    std::vector<Issue> issues;
    auto read = read_template_path_and_body(req, issues);
    const PyValue& body = read.body;
    ai::AiTemplatePatch patch;
    patch.name = ai::read_body_str_field(body, "name", 1, 100, false, true, issues);
    patch.content = ai::read_body_str_field(body, "content", 1, 8000, false, true, issues);
    patch.scope = ai::read_body_str_field(body, "scope", 0, 16, false, true, issues);
    patch.output_format = ai::read_body_str_field(body, "output_format", 0, 20, false, true, issues);
    patch.favorite = ai::read_body_bool_field(body, "favorite", issues);
    reject_issues(issues);
    co_return template_answer(co_await ai::update_ai_template(s, auth.caller(), *read.id, std::move(patch)));
}

Task<Response> delete_ai_template(Process& s, Request& req, const AuthUser& auth) {
    auto id = read_template_id(req);
    co_await ai::delete_ai_template(s, auth.caller(), id);
    co_return Response::json(R"({"message":"已删除"})");
}

Task<Response> toggle_ai_template_favorite(Process& s, Request& req, const AuthUser& auth) {
    auto id = read_template_id(req);
    co_return template_answer(co_await ai::toggle_ai_template_favorite(s, auth.caller(), id));
}

Task<Response> render_ai_template(Process& s, Request& req, const AuthUser& auth) {
    std::vector<Issue> issues;
    auto read = read_template_path_and_body(req, issues);
    const PyValue& body = read.body;
    auto params = ai::read_str_params(body, issues);
    std::optional<std::string> requested;
    if (const PyValue* f = body.find("output_format")) {
        if (f->is_str())
            requested = f->as_str();
        else
            issues.push_back(body_field_issue_str("output_format", "string_type", "Input should be a valid string", *f));
    }
    reject_issues(issues);
    auto row = co_await ai::load_owned_ai_template(s, auth.caller(), *read.id);
    std::string format = requested ? *requested : row.output_format;
    if (!ai::is_template_output_format(format)) throw unprocessable("输出约束只支持 /summary/action_items/markdown");
    auto rendered = ai::fill_template_placeholders(row.content, params.value_or(decltype(params)::value_type{}));
    co_return answer_py(ai::RenderedOut{std::move(rendered.text), std::move(format), std::move(rendered.missing)});
}

}  // namespace

http::Router ai_templates_router(std::shared_ptr<AppState> state) {
    auto body = http::RouteOptions::limit(kAiBodyLimit);
    http::Router r;
    r.get("/api/ai/templates", signed_in(state, list_ai_templates));
    r.post("/api/ai/templates", signed_in(state, create_ai_template), body);
    r.patch("/api/ai/templates/{template_id}", signed_in(state, update_ai_template), body);
    r.del("/api/ai/templates/{template_id}", signed_in(state, delete_ai_template), body);
    r.post("/api/ai/templates/{template_id}/favorite", signed_in(state, toggle_ai_template_favorite), body);
    r.post("/api/ai/templates/{template_id}/render", signed_in(state, render_ai_template), body);
    return r;
}

}  // namespace pagelark::routers
