#include "routers/notes_read.hpp"

#include "core/query.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "http/text_blocks.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/notes/note_graph.hpp"
#include "services/notes/note_listing.hpp"
#include "services/notes/note_tags.hpp"
#include "services/notes/quote_check.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// Pages up to this size are written without the large-answer budget.
constexpr std::int64_t kFreePageSize = 100;

}  // namespace

// By hand: a large list waits for the budget's room before it is built, and
// the room it takes is counted once the list is built.
Task<Response> list_notes(Process& state, http::AnswerBudget* large_answers, Request& req, const AuthUser& user) {
    auto query = read_query<svc::NoteListQuery>(req.query);
    // Lists without a small page size run to megabytes: they are written and
    // sent within the large-answer budget.
    std::shared_ptr<http::AnswerLease> lease;
    if (large_answers && (!query.limit || *query.limit > kFreePageSize)) {
        lease = co_await large_answers->admit(state.runtime, user.user.id, req.client_gone.get());
        if (!lease) throw service_unavailable("服务器繁忙，请稍后重试", 5);
    }
    auto body = std::make_shared<http::TextBlocks>(co_await svc::list_notes_blocks(state, user.caller(), query));
    if (lease) {
        lease->built(body->size());
        body->set_owner(std::move(lease));
    }
    co_return http::json_blocks(std::move(body));
}

Task<Response> list_notes(Process& state, Request& req, const AuthUser& user) {
    return list_notes(state, nullptr, req, user);
}

void add_note_read_routes(http::Router& r, const std::shared_ptr<AppState>& state) {
    r.get("/api/notes/tags",
          signed_in(state, calls(svc::list_note_tags_query, user_id, query<svc::NoteTagsQuery>, answer_py)));
    r.get("/api/notes/version", signed_in(state, calls(svc::notes_version_fingerprint, user_id, answer_py)));
    r.get("/api/notes/graph", signed_in(state, calls(svc::build_note_graph, user_id, answer_py)));
    r.post("/api/notes/quote-check",
           signed_in(state, calls(svc::check_quotes, user_id, body<svc::QuoteCheckIn>, answer_py)));
    r.get("/api/notes/{note_id}/backlinks",
          signed_in(state, calls(svc::list_backlinks, user_id, path_id<NoteId>("note_id"), answer_py)));
}

}  // namespace pagelark::routers
