#include "routers/english_reading.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/english_reading/catalog.hpp"
#include "services/english_reading/lessons.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::english_reading;

Task<Response> list_english_lessons(AppState& s, svc::ReadingCatalog&, Request&, const AuthUser& auth) {
    co_return answer_json(co_await svc::list_english_lessons(s, auth.user.id));
}

Task<Response> get_reading_catalog(AppState& s, svc::ReadingCatalog& catalog, Request& req, const AuthUser&) {
    auto query = read_query<svc::CatalogQuery>(req.query);
    co_return answer(co_await svc::get_reading_catalog(s, catalog, std::move(query)));
}

Task<Response> create_lesson_from_catalog(AppState& s, svc::ReadingCatalog& catalog, Request& req,
                                          const AuthUser& auth) {
    std::string key = path_text(req, "key");
    co_return answer_json(co_await svc::create_lesson_from_catalog(s, catalog, auth.user.id, std::move(key)));
}

Task<Response> get_lesson_review_queue(AppState& s, svc::ReadingCatalog&, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "lesson_id");
    co_return answer_json(co_await svc::get_lesson_review_queue(s, auth.user.id, id));
}

Task<Response> set_lesson_category(AppState& s, svc::ReadingCatalog&, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "lesson_id");
    auto body = read_json_body<svc::LessonCategoryIn>(req);
    co_return answer_json(co_await svc::set_lesson_category(s, auth.user.id, id, std::move(body)));
}

Task<Response> update_lesson_progress(AppState& s, svc::ReadingCatalog&, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "lesson_id");
    auto body = read_json_body<svc::LessonProgressIn>(req);
    co_return answer_json(co_await svc::update_lesson_progress(s, auth.user.id, id, std::move(body)));
}

Task<Response> delete_english_lesson(AppState& s, svc::ReadingCatalog&, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "lesson_id");
    co_await svc::delete_english_lesson(s, auth.user.id, id);
    co_return Response::json(R"({"message":"已删除短篇"})");
}

}  // namespace

http::Router english_reading_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // One catalogue cache for the process: the router is built once.
    auto catalog = std::make_shared<svc::ReadingCatalog>();
    auto with_catalog = [catalog](Task<Response> (*fn)(AppState&, svc::ReadingCatalog&, Request&, const AuthUser&)) {
        return [catalog, fn](AppState& s, Request& req, const AuthUser& auth) { return fn(s, *catalog, req, auth); };
    };
    r.get("/api/english-reading", signed_in(state, with_catalog(list_english_lessons)));
    // The other methods of the list path belong to the Python back end.
    r.any("/api/english-reading", proxy::forward_to_python_fallback(state), proxy::relay_route_options());
    r.get("/api/english-reading/catalog", signed_in(state, with_catalog(get_reading_catalog)));
    r.post("/api/english-reading/catalog/{key}", signed_in(state, with_catalog(create_lesson_from_catalog)));
    r.get("/api/english-reading/{lesson_id}/review-queue", signed_in(state, with_catalog(get_lesson_review_queue)));
    r.put("/api/english-reading/{lesson_id}/category", signed_in(state, with_catalog(set_lesson_category)));
    r.put("/api/english-reading/{lesson_id}/progress", signed_in(state, with_catalog(update_lesson_progress)));
    r.del("/api/english-reading/{lesson_id}", signed_in(state, with_catalog(delete_english_lesson)));
    return r;
}

}  // namespace pagelark::routers
