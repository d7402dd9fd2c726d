#include "routers/notes_read.hpp"

#include "core/query.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/text_blocks.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/notes/note_graph.hpp"
#include "services/notes/note_listing.hpp"
#include "services/notes/note_tags.hpp"
#include "services/notes/quote_check.hpp"

namespace pagelark::routers {
namespace {

// Pages up to this size are written without the large-answer budget.
constexpr std::int64_t kFreePageSize = 100;

}  // namespace

Task<Response> list_notes(Process& state, http::AnswerBudget* large_answers, Request& req, const AuthUser& user) {
    auto query = services::parse_note_list_query(req.query);
    // Lists without a small page size run to megabytes: they are written and
    // sent within the large-answer budget.
    std::shared_ptr<http::AnswerLease> lease;
    if (large_answers && (!query.limit || *query.limit > kFreePageSize)) {
        lease = co_await large_answers->admit(state.runtime, user.user.id, req.client_gone.get());
        if (!lease) throw service_unavailable("服务器繁忙，请稍后重试", 5);
    }
    auto body = std::make_shared<http::TextBlocks>(co_await services::list_notes_blocks(state, user.caller(), query));
    if (lease) {
        lease->built(body->size());
        body->set_owner(std::move(lease));
    }
    co_return http::json_blocks(std::move(body));
}

Task<Response> list_notes(Process& state, Request& req, const AuthUser& user) {
    return list_notes(state, nullptr, req, user);
}

Task<Response> list_note_tags(Process& state, Request& req, const AuthUser& user) {
    auto q = query_single_value(req.query, "q");
    co_return answer_py(co_await services::list_note_tags_query(state, user.caller(), q));
}

Task<Response> notes_version_fingerprint(Process& state, Request&, const AuthUser& user) {
    co_return answer_py(co_await services::notes_version_fingerprint(state, user.caller()));
}

Task<Response> get_note_graph(Process& state, Request&, const AuthUser& user) {
    co_return answer_py(co_await services::build_note_graph(state, user.caller()));
}

Task<Response> quote_check(Process& state, Request& req, const AuthUser& user) {
    auto body = read_json_body<services::QuoteCheckIn>(req);
    co_return answer_py(co_await services::check_quotes(state, user.caller(), std::move(body)));
}

Task<Response> get_note_backlinks(Process& state, Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    co_return answer_py(co_await services::list_backlinks(state, user.caller(), note));
}

}  // namespace pagelark::routers
