/*
 * Binds the three writing-statistics reads to services::writing_stats. Each is a GET behind a
 * sign-in that takes the user's id and its own query type and answers in JSON, so a new one needs
 * only a query type and a service function.
 */
#include "routers/writing_stats.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/writing_stats/writing_stats.hpp"

namespace pagelark::routers {

http::Router writing_stats_router(std::shared_ptr<AppState> state) {
    namespace svc = services::writing_stats;
    http::Router r;
    r.get("/api/writing/stats",
          signed_in(state, calls(svc::get_writing_stats, user_id, query<svc::WritingStatsQuery>, answer_json)));
    r.get("/api/writing/insights", signed_in(state, calls(svc::compute_writing_insights, user_id,
                                                          query<svc::WritingInsightsQuery>, answer_json)));
    r.get("/api/writing/day",
          signed_in(state, calls(svc::get_writing_day, user_id, query<svc::WritingDayQuery>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
