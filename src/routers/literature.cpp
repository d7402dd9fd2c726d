#include "routers/literature.hpp"

#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/literature/lookup.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::literature;

// The body's JSON is read (and refused), then the caller counted, both
// before the sign-in and also when the cache answers.
void counted_document(Process& state, Request& req) {
    py_json_first(req);
    services::check_rate_limit(*state.rate_limiter,
                               services::address_limit_key("litlookup", extractors::client_ip_text(state, req)), 20, 60);
}

}  // namespace

http::Router literature_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/literature/lookup",
           signed_in_late(state, counted_document,
                          calls(svc::lookup_literature_query, user_id, py_body<svc::LookupIn>, client_gone,
                                answer_py)));
    return r;
}

}  // namespace pagelark::routers
