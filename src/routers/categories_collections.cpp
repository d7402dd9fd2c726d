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

Task<Response> collections_process(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::BatchProcessInput>(req);
    co_return answer_json(co_await services::collections_process(s, auth.caller(), std::move(in)));
}

Task<Response> collections_folder(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::BatchFolderInput>(req);
    co_return answer_json(co_await services::collections_folder(s, auth.caller(), std::move(in)));
}

Task<Response> apply_source_url(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::SourceCheckIn>(req);
    co_return answer_json(co_await services::apply_source_url(s, auth.caller(), NoteId{in.note_id}));
}

Task<Response> collections_dispatch(Process& s, Request& req, const AuthUser& auth) {
    services::check_rate_limit(*s.rate_limiter, "collectdispatch:u:" + std::to_string(auth.user.id), 60, 60);
    co_return answer_json(co_await services::collections_dispatch(s, auth.caller(), req.body));
}

}  // namespace

http::Router categories_collections_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/collections/folder", signed_in(state, collections_folder));
    r.post("/api/collections/process", signed_in(state, collections_process));
    r.post("/api/collections/source-check/apply-url", signed_in(state, apply_source_url));
    r.post("/api/collections/dispatch", signed_in(state, collections_dispatch));
    return r;
}

}  // namespace pagelark::routers
