#include "routers/literature.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/literature/lookup.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::literature;

// The body, and the caller counted before the sign-in, also when the cache answers.
OptionalBody counted_body(Process& state, Request& req) {
    auto body = read_optional_body(req.headers, req.body);
    services::check_rate_limit(*state.rate_limiter, "litlookup:ip:" + extractors::client_ip_text(state, req), 20, 60);
    return body;
}

Task<Response> lookup_literature(AppState& state, Request& req, const AuthUser& who, OptionalBody body) {
    auto fields = svc::parse_lookup_body(body);
    if (auto* issues = std::get_if<std::vector<Issue>>(&fields)) throw validation_issues(*issues);
    co_return answer_py(co_await svc::lookup_literature_query(state, who.caller(),
                                                              std::move(std::get<std::string>(fields)),
                                                              req.client_gone.get()));
}

}  // namespace

http::Router literature_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The body is decoded (and the caller counted) before the sign-in is checked.
    r.post("/api/literature/lookup", signed_in_late(state, counted_body, lookup_literature));
    return r;
}

}  // namespace pagelark::routers
