#include "routers/categories_collections.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/categories/collection_dispatch.hpp"
#include "services/categories/collection_inbox.hpp"
#include "services/categories/source_links.hpp"

namespace pagelark::routers {
namespace {

// The note of an apply body.
NoteId source_note(const Request& req) { return NoteId{read_json_body<services::SourceCheckIn>(req).note_id}; }

services::DispatchIn dispatch_body(const Request& req) { return services::parse_dispatch_in(req.body); }

}  // namespace

http::Router categories_collections_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/collections/folder", signed_in(state, calls(services::collections_folder, user_id,
                                                             body<services::BatchFolderInput>, answer_json)));
    r.post("/api/collections/process", signed_in(state, calls(services::collections_process, user_id,
                                                              body<services::BatchProcessInput>, answer_json)));
    r.post("/api/collections/source-check/apply-url",
           signed_in(state, calls(services::apply_source_url, user_id, source_note, answer_json)));
    // The rate limit counts before the body is read, so refused bodies count too.
    r.post("/api/collections/dispatch",
           signed_in(state, caller_first(user_rate_limit("collectdispatch:u:", 60, 60),
                                         calls(services::collections_dispatch, user_id, dispatch_body, answer_json))));
    return r;
}

}  // namespace pagelark::routers
