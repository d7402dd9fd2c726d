#include "routers/categories.hpp"

#include <boost/json.hpp>

#include "extractors/json_body.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "http/text_blocks.hpp"
#include "routers/route_kit.hpp"
#include "services/categories/categories.hpp"
#include "services/categories/field_migrate.hpp"

namespace pagelark::routers {
namespace {

// The `config` of a field-migration body (an object, or an array of one value).
boost::json::value read_migration_config(const Request& req) {
    read_json_body<services::FieldMigrateIn>(req);
    auto whole = boost::json::parse(req.body);
    if (whole.is_array()) return whole.get_array().at(0);
    return whole.get_object().at("config");
}

// The body as a generic JSON value, after the framework's own refusals.
boost::json::value read_any_json(const Request& req) {
    // Any value passes; a repeated member counts with its last occurrence.
    read_json_with(req, [](typed_body::Context&, typed_body::Node) {});
    return boost::json::parse(req.body);
}

Task<Response> list_categories(AppState& s, Request&, const AuthUser& auth) {
    co_return http::json_blocks(
        std::make_shared<http::TextBlocks>(co_await services::list_categories_blocks(s, auth.caller())));
}

Task<Response> create_category(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::CategoryCreateIn>(req);
    services::CategoryCreate fields;
    fields.name = std::move(in.name);
    fields.parent_id = in.parent_id;
    fields.kind = std::move(in.kind);
    if (in.config) {
        auto whole = boost::json::parse(req.body);
        if (whole.is_object())
            if (auto* c = whole.get_object().if_contains("config")) fields.config = *c;
    }
    auto row = co_await services::create_category(s, auth.caller(), std::move(fields));
    co_return answer_py(services::category_out(row), 201);
}

Task<Response> update_category(Process& s, Request& req, const AuthUser& auth) {
    const CategoryId id = path_id<CategoryId>("category_id")(req);
    auto body = read_any_json(req);
    auto row = co_await services::update_category(s, auth.caller(), id, std::move(body));
    co_return answer_py(services::category_out(row));
}

}  // namespace

http::Router categories_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/categories", signed_in(state, list_categories));
    r.post("/api/categories", signed_in(state, create_category));
    r.put("/api/categories/{category_id}", signed_in(state, update_category));
    r.del("/api/categories/{category_id}",
          signed_in(state, calls(services::delete_category, user_id, path_id<CategoryId>("category_id"),
                                 answer_fixed(R"({"message":"删除成功"})"))));
    // The field migrations name the category and the field.
    const auto category = path_id<CategoryId>("category_id");
    const auto field = path_str("field_key");
    r.post("/api/categories/{category_id}/fields/{field_key}/migrate/preview",
           signed_in(state, calls(services::preview_field_migrate, user_id, category, field, read_migration_config,
                                  answer_json)));
    r.post("/api/categories/{category_id}/fields/{field_key}/migrate/apply",
           signed_in(state, calls(services::apply_field_migrate, user_id, category, field, read_migration_config,
                                  answer_json)));
    return r;
}

}  // namespace pagelark::routers
