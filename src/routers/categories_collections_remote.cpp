#include "routers/categories_collections_remote.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/categories/enrichment.hpp"
#include "services/categories/source_links.hpp"

namespace pagelark::routers {
namespace {

Task<Response> backfill_covers(AppState& s, Request& req, const AuthUser& auth) {
    // Counted before the body is read, so refused bodies count too.
    services::check_rate_limit(*process_of(s).rate_limiter, "coverbackfill:u:" + std::to_string(auth.user.id), 6, 60);
    auto limit = services::read_backfill_limit(req.headers, req.body);
    if (auto* issues = std::get_if<std::vector<Issue>>(&limit))
        co_return validation_error_response(std::move(*issues));
    co_return answer_json(
        co_await services::backfill_covers(s, auth.caller(), std::get<std::int64_t>(limit), req.client_gone.get()));
}

Task<Response> check_source_links(Process& s, Request& req, const AuthUser& auth) {
    services::check_rate_limit(*s.rate_limiter, "sourcecheck:u:" + std::to_string(auth.user.id), 60, 60);
    auto in = services::parse_source_check_in(req.headers, req.body);
    if (auto* issues = std::get_if<std::vector<Issue>>(&in)) co_return validation_error_response(std::move(*issues));
    co_return answer_json(
        co_await services::check_source_links(s, auth.caller(), std::get<Int128>(in), req.client_gone.get()));
}

}  // namespace

http::Router categories_collections_remote_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/collections/covers/backfill", signed_in(state, backfill_covers));
    r.post("/api/collections/source-check", signed_in(state, check_source_links));
    return r;
}

}  // namespace pagelark::routers
