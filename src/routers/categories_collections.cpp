#include "routers/categories_collections.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/categories/collection_dispatch.hpp"
#include "services/categories/collection_inbox.hpp"
#include "services/categories/source_links.hpp"

namespace pagelark::routers {
namespace {

// The note of an apply body.
NoteId source_note(const Request& req) { return NoteId{read_json_body<services::SourceCheckIn>(req).note_id}; }

// The rate limit counts before the body is read, so refused bodies count
// too: the route reads the body itself, after the limit.
Task<Response> collections_dispatch(Process& s, Request& req, const AuthUser& auth) {
    services::check_rate_limit(*s.rate_limiter, "collectdispatch:u:" + std::to_string(auth.caller().value), 60, 60);
    auto in = services::parse_dispatch_in(req.body);
    co_return answer_json(co_await services::collections_dispatch(s, auth.caller(), std::move(in)));
}

}  // namespace

http::Router categories_collections_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/collections/folder", signed_in(state, calls(services::collections_folder, user_id,
                                                             body<services::BatchFolderInput>, answer_json)));
    r.post("/api/collections/process", signed_in(state, calls(services::collections_process, user_id,
                                                              body<services::BatchProcessInput>, answer_json)));
    r.post("/api/collections/source-check/apply-url",
           signed_in(state, calls(services::apply_source_url, user_id, source_note, answer_json)));
    r.post("/api/collections/dispatch", signed_in(state, collections_dispatch));
    return r;
}

}  // namespace pagelark::routers
