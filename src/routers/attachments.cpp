#include "routers/attachments.hpp"

#include <variant>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/attachments/library.hpp"
#include "services/attachments/trash_store.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// The clean-up's answer: what it removed, or what it would remove.
Response answer_cleanup(const svc::OrphanCleanup& done) {
    return std::visit([](const auto& out) { return answer_py(out); }, done);
}

}  // namespace

http::Router attachments_router(std::shared_ptr<AppState> state) {
    // One past 64 bits names no item.
    const auto item = py_path_id<AttachmentTrashItemId>("item_id");
    http::Router r;
    // The report and the clean-up count their rate limits before the query or the body is read.
    r.get("/api/attachments/usage",
          signed_in(state, caller_first(user_rate_limit("attachusage:u:", 30, 600),
                                        calls(svc::get_attachment_usage, user_id, py_query<svc::UsageQuery>,
                                              answer_py))));
    r.post("/api/attachments/cleanup",
           signed_in(state, caller_first(user_rate_limit("attachclean:u:", 10, 3600),
                                         calls(svc::cleanup_orphan_attachments, user_id, py_body<svc::CleanupBody>,
                                               answer_cleanup))));
    r.get("/api/attachments/trash", signed_in(state, calls(svc::list_attachment_trash, user_id, answer_py)));
    r.post("/api/attachments/trash/{item_id}/restore",
           signed_in(state, calls(svc::restore_attachment_trash_item, user_id, item, answer_py)));
    r.del("/api/attachments/trash/{item_id}",
          signed_in(state, calls(svc::purge_attachment_trash_item, user_id, item, answer_py)));
    return r;
}

}  // namespace pagelark::routers
