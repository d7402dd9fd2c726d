#include "routers/categories_collections_remote.hpp"

#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/categories/enrichment.hpp"
#include "services/categories/source_links.hpp"

namespace pagelark::routers {
namespace {

// Both routes count their rate limit before the body is read, so refused
// bodies count too: each reads its body itself, after the limit.

Task<Response> backfill_covers(AppState& s, Request& req, const AuthUser& auth) {
    const std::string key = "coverbackfill:u:" + std::to_string(auth.caller().value);
    services::check_rate_limit(*process_of(s).rate_limiter, key, 6, 60);
    auto in = read_py(py_body<services::BackfillIn>, req);
    co_return answer_json(co_await services::backfill_covers(s, auth.caller(), in.limit, req.client_gone.get()));
}

Task<Response> check_source_links(Process& s, Request& req, const AuthUser& auth) {
    services::check_rate_limit(*s.rate_limiter, "sourcecheck:u:" + std::to_string(auth.caller().value), 60, 60);
    auto in = read_py(py_body<services::SourceCheckBody>, req);
    co_return answer_json(co_await services::check_source_links(s, auth.caller(), in.note, req.client_gone.get()));
}

}  // namespace

http::Router categories_collections_remote_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/collections/covers/backfill", signed_in(state, backfill_covers));
    r.post("/api/collections/source-check", signed_in(state, check_source_links));
    return r;
}

}  // namespace pagelark::routers
