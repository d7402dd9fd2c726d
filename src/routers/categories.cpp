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

// The create body: its record, and its config as the JSON value it is.
services::CategoryCreate read_category_create(const Request& req) {
    auto in = read_json_body<services::CategoryCreateIn>(req);
    services::CategoryCreate fields;
    fields.name = std::move(in.name);
    if (in.parent_id) fields.parent_id = CategoryId{*in.parent_id};
    fields.kind = std::move(in.kind);
    if (in.config) {
        auto whole = boost::json::parse(req.body);
        if (whole.is_object())
            if (auto* c = whole.get_object().if_contains("config")) fields.config = *c;
    }
    return fields;
}

// The list is written as the blocks the service gives.
Response answer_blocks(std::vector<std::string> blocks) {
    return http::json_blocks(std::make_shared<http::TextBlocks>(std::move(blocks)));
}

Response answer_category(const services::CategoryRow& row) { return answer_py(services::category_out(row)); }

}  // namespace

http::Router categories_router(std::shared_ptr<AppState> state) {
    const auto category = path_id<CategoryId>("category_id");
    http::Router r;
    r.get("/api/categories", signed_in(state, calls(services::list_categories_blocks, user_id, answer_blocks)));
    r.post("/api/categories", signed_in(state, calls(services::create_category, user_id, read_category_create,
                                                     with_status(201, answer_category))));
    r.put("/api/categories/{category_id}",
          signed_in(state, calls(services::update_category, user_id, category, read_any_json, answer_category)));
    r.del("/api/categories/{category_id}",
          signed_in(state, calls(services::delete_category, user_id, category, answer_fixed(R"({"message":"删除成功"})"))));
    // The field migrations name the category and the field.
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
