#include "routers/ai_templates.hpp"

#include "extractors/json_body.hpp"
#include "routers/ai.hpp"
#include "routers/route_kit.hpp"
#include "services/ai/ai_bodies.hpp"
#include "services/ai/ai_store.hpp"

namespace pagelark::routers {
namespace {

namespace ai = services::ai;

// The body of a route with a template id in its path: a body that is no
// JSON object (none, another media type, JSON that does not parse) adds its
// issue after the path's, in the one list; one that is not UTF-8 is
// refused alone (400).
template <class T>
struct TemplateBodyInput {
    PyRules rules = T::kRules;
    T collect(const Request& req, std::vector<Issue>& issues) const {
        auto parsed = parse_object_body(req.headers, req.body);
        if (auto* err = std::get_if<BodyError>(&parsed)) {
            const auto* listed = err->issues();
            if (!listed) throw *err->app();
            issues.insert(issues.end(), listed->begin(), listed->end());
            return T{};
        }
        PyFields in(std::get<PyValue>(parsed), {PyValue("body")}, issues, rules);
        return T::read(in);
    }
};
template <class T>
inline constexpr TemplateBodyInput<T> template_body{};

}  // namespace

http::Router ai_templates_router(std::shared_ptr<AppState> state) {
    auto body = http::RouteOptions::limit(kAiBodyLimit);
    const auto id = py_path_id<AiTemplateId>("template_id", ai::kTemplateRules);
    http::Router r;
    r.get("/api/ai/templates",
          signed_in(state, calls(ai::list_ai_templates, user_id, py_query<ai::TemplateListQuery>, answer_py)));
    r.post("/api/ai/templates",
           signed_in(state, calls(ai::create_ai_template, user_id, py_body<ai::AiTemplateCreate>, answer_py)), body);
    r.patch("/api/ai/templates/{template_id}",
            signed_in(state, calls(ai::update_ai_template, user_id, id, template_body<ai::AiTemplatePatch>, answer_py)),
            body);
    r.del("/api/ai/templates/{template_id}",
          signed_in(state, calls(ai::delete_ai_template, user_id, id, answer_fixed(R"({"message":"已删除"})"))), body);
    r.post("/api/ai/templates/{template_id}/favorite",
           signed_in(state, calls(ai::toggle_ai_template_favorite, user_id, id, answer_py)), body);
    r.post("/api/ai/templates/{template_id}/render",
           signed_in(state, calls(ai::render_ai_template, user_id, id, template_body<ai::TemplateRenderIn>, answer_py)),
           body);
    return r;
}

}  // namespace pagelark::routers
