/*
 * Registers the study log's two routes: stats reads its range from the query string and log reads
 * a JSON body, and both work on the signed-in caller's own id.
 */
#include "routers/study.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/study/study_log.hpp"

namespace pagelark::routers {

http::Router study_router(std::shared_ptr<AppState> state) {
    namespace svc = services::study;
    http::Router r;
    r.get("/api/study/stats",
          signed_in(state, calls(svc::get_study_stats, user_id, query<svc::StudyStatsQuery>, answer_json)));
    r.post("/api/study/log", signed_in(state, calls(svc::log_study_minutes, user_id, body<svc::LogIn>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
