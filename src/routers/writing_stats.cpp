#include "routers/writing_stats.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/writing_stats/writing_stats.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::writing_stats;

Task<Response> get_writing_insights(Process& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::WritingInsightsQuery>(req.query);
    co_return answer_json(co_await svc::compute_writing_insights(s, auth.caller(), query.days.value_or(364)));
}

}  // namespace

http::Router writing_stats_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/writing/stats",
          signed_in(state, calls(svc::get_writing_stats, user_id, query<svc::WritingStatsQuery>, answer_json)));
    r.get("/api/writing/insights", signed_in(state, get_writing_insights));
    r.get("/api/writing/day",
          signed_in(state, calls(svc::get_writing_day, user_id, query<svc::WritingDayQuery>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
