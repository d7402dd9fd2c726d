/*
 * Connects the reading-lesson routes to their services for signed-in users. Two routes share one
 * catalogue object, which lives as long as the handlers that hold it. The routes for a single
 * lesson pass both the user's id and the lesson's id, so the service can match the one against the
 * other.
 */
#include "routers/english_reading.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/english_reading/catalog.hpp"
#include "services/english_reading/lessons.hpp"

namespace pagelark::routers {

http::Router english_reading_router(std::shared_ptr<AppState> state) {
    namespace svc = services::english_reading;
    http::Router r;
    // One catalogue cache for the process: the router is built once.
    const auto catalog = shared(std::make_shared<svc::ReadingCatalog>());
    const auto lesson = path_id<LessonId>("lesson_id");
    // This GET and the catch-all below share one path, so the exact method has to win over any, or
    // the list would be asked of the Python back end.
    r.get("/api/english-reading", signed_in(state, calls(svc::list_english_lessons, user_id, answer_json)));
    // The other methods of the list path belong to the Python back end.
    r.any("/api/english-reading", proxy::forward_to_python_fallback(state), proxy::relay_route_options());
    // A read is given client_gone, so it can stop once nobody waits for the answer; the creation
    // below takes runs_to_its_end instead, so a client that leaves does not interrupt the write.
    r.get("/api/english-reading/catalog",
          signed_in(state, calls(svc::get_reading_catalog, catalog, query<svc::CatalogQuery>, client_gone, answer_json)));
    r.post("/api/english-reading/catalog/{key}",
           signed_in(state, calls(svc::create_lesson_from_catalog, catalog, user_id, path_str("key"), runs_to_its_end, answer_json)));
    r.get("/api/english-reading/{lesson_id}/review-queue",
          signed_in(state, calls(svc::get_lesson_review_queue, user_id, lesson, answer_json)));
    r.put("/api/english-reading/{lesson_id}/category",
          signed_in(state, calls(svc::set_lesson_category, user_id, lesson, body<svc::LessonCategoryIn>, answer_json)));
    r.put("/api/english-reading/{lesson_id}/progress",
          signed_in(state,
                    calls(svc::update_lesson_progress, user_id, lesson, body<svc::LessonProgressIn>, answer_json)));
    r.del("/api/english-reading/{lesson_id}",
          signed_in(state, calls(svc::delete_english_lesson, user_id, lesson,
                                 answer_fixed(R"({"message":"已删除短篇"})"))));
    return r;
}

}  // namespace pagelark::routers
