#include "routers/attachments.hpp"

#include <variant>

#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/library.hpp"
#include "services/attachments/trash_store.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

std::string uid(const AuthUser& auth) { return std::to_string(auth.caller().value); }

// The report and the clean-up count their rate limits before the query or
// the body is read, so each reads its input itself, after the limit.

Task<Response> get_attachment_usage(Process& s, Request& req, const AuthUser& auth) {
    svc::check_rate_limit(*s.rate_limiter, "attachusage:u:" + uid(auth), 30, 600);
    auto query = read_py(py_query<svc::UsageQuery>, req);
    co_return answer_py(co_await svc::get_attachment_usage(s, auth.caller(), query));
}

Task<Response> cleanup_orphan_attachments(Process& s, Request& req, const AuthUser& auth) {
    svc::check_rate_limit(*s.rate_limiter, "attachclean:u:" + uid(auth), 10, 3600);
    auto body = read_py(py_body<svc::CleanupBody>, req);
    auto done = co_await svc::cleanup_orphan_attachments(s, auth.caller(), body);
    co_return std::visit([](const auto& out) { return answer_py(out); }, done);
}

}  // namespace

http::Router attachments_router(std::shared_ptr<AppState> state) {
    // One past 64 bits names no item.
    const auto item = py_path_id<AttachmentTrashItemId>("item_id");
    http::Router r;
    r.get("/api/attachments/usage", signed_in(state, get_attachment_usage));
    r.post("/api/attachments/cleanup", signed_in(state, cleanup_orphan_attachments));
    r.get("/api/attachments/trash", signed_in(state, calls(svc::list_attachment_trash, user_id, answer_py)));
    r.post("/api/attachments/trash/{item_id}/restore",
           signed_in(state, calls(svc::restore_attachment_trash_item, user_id, item, answer_py)));
    r.del("/api/attachments/trash/{item_id}",
          signed_in(state, calls(svc::purge_attachment_trash_item, user_id, item, answer_py)));
    return r;
}

}  // namespace pagelark::routers
