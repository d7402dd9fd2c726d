#include "routers/study.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/study/study_log.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::study;

Task<Response> get_study_stats(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::StudyStatsQuery>(req.query);
    co_return answer(to_json(co_await svc::get_study_stats(s, auth.user.id, std::move(query))));
}

Task<Response> log_study_minutes(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::LogIn>(req);
    co_return answer(to_json(co_await svc::log_study_minutes(s, auth.user.id, std::move(body))));
}

}  // namespace

http::Router study_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/study/stats", signed_in(state, get_study_stats));
    r.post("/api/study/log", signed_in(state, log_study_minutes));
    return r;
}

}  // namespace pagelark::routers
