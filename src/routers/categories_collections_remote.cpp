#include "routers/categories_collections_remote.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/categories/enrichment.hpp"
#include "services/categories/source_links.hpp"

namespace pagelark::routers {
namespace {

// The covers within the service's own time budget.
Task<std::vector<db::NoteOut>> backfill(AppState& s, CallerId caller, services::BackfillIn in, const Event* gone) {
    return services::backfill_covers(s, caller, in.limit, gone);
}

}  // namespace

http::Router categories_collections_remote_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // Both count their rate limit before the body is read, so refused bodies count too.
    r.post("/api/collections/covers/backfill",
           signed_in(state, caller_first(user_rate_limit("coverbackfill:u:", 6, 60),
                                         calls(backfill, user_id, py_body<services::BackfillIn>, runs_to_its_end,
                                               answer_json))));
    r.post("/api/collections/source-check",
           signed_in(state, caller_first(user_rate_limit("sourcecheck:u:", 60, 60),
                                         calls(services::check_source_links, user_id,
                                               py_body<services::SourceCheckBody>, client_gone, answer_json))));
    return r;
}

}  // namespace pagelark::routers
