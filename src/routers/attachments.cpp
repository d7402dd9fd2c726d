#include "routers/attachments.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/int_params.hpp"
#include "services/attachments/library.hpp"
#include "services/attachments/trash_store.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

constexpr std::string_view kTrashMissing = "可恢复区里没有这条附件";

std::optional<std::string_view> raw_query(const Request& req) {
    if (req.query.empty()) return std::nullopt;
    return std::string_view(req.query);
}

// The {item_id} segment read leniently; 422 when it is no integer, 404 when
// it lies outside the 64-bit range.
AttachmentTrashItemId parse_trash_item_id(const Request& req) {
    std::string text = path_text(req, "item_id");
    auto v = svc::text_to_int(text);
    if (!v) {
        std::vector<Issue> issues;
        issues.push_back(svc::int_parsing_issue({PyValue("path"), PyValue("item_id")}, text));
        throw validation_issues(std::move(issues));
    }
    if (*v > std::numeric_limits<std::int64_t>::max() || *v < std::numeric_limits<std::int64_t>::min())
        throw not_found(kTrashMissing);
    return AttachmentTrashItemId{static_cast<std::int64_t>(*v)};
}

std::string uid(std::int64_t id) { return std::to_string(id); }

Task<Response> get_attachment_usage(Process& s, Request& req, const AuthUser& auth) {
    svc::check_rate_limit(*s.rate_limiter, "attachusage:u:" + uid(auth.user.id), 30, 600);
    auto pairs = svc::parse_query_list(raw_query(req));
    auto grace = std::clamp<std::int64_t>(svc::require_query_int(pairs, "grace_days", 7), 0, 365);
    co_return answer_py(co_await svc::get_attachment_usage(s, auth.caller(), grace));
}

Task<Response> cleanup_orphan_attachments(Process& s, Request& req, const AuthUser& auth) {
    svc::check_rate_limit(*s.rate_limiter, "attachclean:u:" + uid(auth.user.id), 10, 3600);
    auto body = svc::validate_cleanup_body(req.headers, req.body);
    auto done = co_await svc::cleanup_orphan_attachments(s, auth.caller(), body);
    co_return std::visit([](const auto& out) { return answer_py(out); }, done);
}

Task<Response> list_attachment_trash(Process& s, Request&, const AuthUser& auth) {
    svc::check_rate_limit(*s.rate_limiter, "attachtrash:u:" + uid(auth.user.id), 60, 600);
    co_return answer(to_py(co_await svc::list_attachment_trash(s, auth.caller())));
}

Task<Response> purge_attachment_trash_item(Process& s, Request& req, const AuthUser& auth) {
    auto id = parse_trash_item_id(req);
    auto dirs = svc::clone_storage_dirs(s);
    auto rel = co_await svc::purge_trash_item(s, dirs, auth.caller(), id);
    co_return answer(to_py(svc::TrashPurged{std::move(rel)}));
}

Task<Response> restore_attachment_trash_item(Process& s, Request& req, const AuthUser& auth) {
    auto id = parse_trash_item_id(req);
    auto dirs = svc::clone_storage_dirs(s);
    auto [rel, kind] = co_await svc::restore_trashed_file(s, dirs, auth.caller(), id);
    co_return answer(to_py(svc::TrashRestored{std::move(rel), std::move(kind)}));
}

}  // namespace

http::Router attachments_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/attachments/usage", signed_in(state, get_attachment_usage));
    r.post("/api/attachments/cleanup", signed_in(state, cleanup_orphan_attachments));
    r.get("/api/attachments/trash", signed_in(state, list_attachment_trash));
    r.post("/api/attachments/trash/{item_id}/restore", signed_in(state, restore_attachment_trash_item));
    r.del("/api/attachments/trash/{item_id}", signed_in(state, purge_attachment_trash_item));
    return r;
}

}  // namespace pagelark::routers
