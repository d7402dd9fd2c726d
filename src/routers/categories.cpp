#include "routers/categories.hpp"

#include <boost/json/value.hpp>

#include "extractors/auth.hpp"
#include "http/text_blocks.hpp"
#include "routers/route_kit.hpp"
#include "services/categories/categories.hpp"
#include "services/categories/field_migrate.hpp"

namespace pagelark::routers {
namespace {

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
    r.post("/api/categories", signed_in(state, calls(services::create_category, user_id,
                                                     body<services::CategoryCreateIn>,
                                                     with_status(201, answer_category))));
    // Any JSON value: the service refuses all but an object in its own words.
    r.put("/api/categories/{category_id}", signed_in(state, calls(services::update_category, user_id, category,
                                                                  body<boost::json::value>, answer_category)));
    r.del("/api/categories/{category_id}",
          signed_in(state, calls(services::delete_category, user_id, category, answer_fixed(R"({"message":"删除成功"})"))));
    // The field migrations name the category and the field.
    const auto field = path_str("field_key");
    const auto migration = body<services::FieldMigrateIn>;
    r.post("/api/categories/{category_id}/fields/{field_key}/migrate/preview",
           signed_in(state, calls(services::preview_field_migrate, user_id, category, field, migration, answer_json)));
    r.post("/api/categories/{category_id}/fields/{field_key}/migrate/apply",
           signed_in(state, calls(services::apply_field_migrate, user_id, category, field, migration, answer_json)));
    return r;
}

}  // namespace pagelark::routers
