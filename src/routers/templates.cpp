/*
 * Registers the template routes. Recording a use has its own coroutine because of the order of its
 * checks; the others go through calls, and featuring a template sits behind admin instead of
 * signed_in.
 */
#include "routers/templates.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/templates/templates.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// The address's rate limit comes between the body's syntax and its members,
// so the route reads the two itself, around the limit.
Task<Response> use_template(Process& s, Request& req, const AuthUser& auth) {
    // Parsing comes first, so a body with broken syntax is refused before the address's rate limit
    // is consulted.
    const PyValue body = svc::TemplateUseIn::document(PyBodyText{req.header("content-type"), req.body});
    svc::check_template_use_rate(s, extractors::client_ip_text(s, req));
    // Reading the members collects their problems in issues, so one refusal can report several; in
    // must not be used until issues is known to be empty.
    std::vector<Issue> issues;
    auto in = py_body<svc::TemplateUseIn>.read(body, issues);
    if (!issues.empty()) throw py_refusal(issues, svc::TemplateUseIn::kRules);
    co_await svc::record_template_use(s, auth.caller(), std::move(in));
    co_return Response::json(R"({"ok":true})");
}

}  // namespace

http::Router templates_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/templates/use", signed_in(state, use_template));
    r.get("/api/templates/stats", signed_in(state, calls(svc::template_stats, answer_py)));
    r.get("/api/templates/featured", signed_in(state, calls(svc::featured_templates, answer_py)));
    r.post("/api/admin/templates/{token}/feature",
           admin(state, calls(svc::feature_template, path_str("token"), py_body<svc::TemplateFeatureIn>, answer_py)));
    return r;
}

}  // namespace pagelark::routers
