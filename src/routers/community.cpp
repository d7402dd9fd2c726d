/*
 * Routes the administrator's weekly digests, topic activities and content reports to the community
 * services. The listing routes use admin and carry no body. The writing routes use admin_late with
 * py_json_first, so a body that is not valid JSON is refused as such even to a caller who is no
 * administrator.
 */
#include "routers/community.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/community/activities.hpp"
#include "services/community/admin_readers.hpp"
#include "services/community/digests.hpp"
#include "services/community/reports.hpp"

namespace pagelark::routers {

http::Router community_router(std::shared_ptr<AppState> state) {
    namespace svc = services::community;
    http::Router r;
    // Both ids are read under the same kValidatorRules, so a malformed activity id and a malformed
    // report id are refused alike.
    const auto activity = py_path_id<TopicActivityId>("activity_id", kValidatorRules);
    const auto report = py_path_id<ContentReportId>("report_id", kValidatorRules);
    // The bodies are decoded before the administrator is checked.
    r.get("/api/admin/weekly", admin(state, calls(svc::list_weekly_digests, answer_py)));
    r.post("/api/admin/weekly/generate",
           admin_late(state, py_json_first, calls(svc::build_weekly_digest, py_body<svc::WeeklyDigestIn>, answer_py)));
    r.get("/api/admin/activities", admin(state, calls(svc::list_topic_activities, answer_py)));
    r.post("/api/admin/activities",
           admin_late(state, py_json_first,
                      calls(svc::create_topic_activity, py_body<svc::TopicActivityCreateIn>,
                            with_status(201, answer_py))));
    r.patch("/api/admin/activities/{activity_id}",
            admin_late(state, py_json_first,
                       calls(svc::update_topic_activity, activity, py_body<svc::TopicActivityUpdateIn>, answer_py)));
    r.get("/api/admin/reports",
          admin(state, calls(svc::list_content_reports, py_query<svc::ReportListQuery>, answer_py)));
    // The one route here that passes user_id, which tells the service which administrator handled
    // the report.
    r.post("/api/admin/reports/{report_id}/handle",
           admin_late(state, py_json_first,
                      calls(svc::handle_content_report, user_id, report, py_body<svc::ReportHandleIn>, answer_py)));
    return r;
}

}  // namespace pagelark::routers
