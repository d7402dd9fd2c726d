#include "routers/version_backups.hpp"

#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/version_backups/version_backups.hpp"

namespace pagelark::routers {
namespace {

Task<Response> save_backups(AppState& s, Request& req, const AuthUser& auth) {
    auto parsed = services::parse_versions_backup_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const auto* issues = err->issues()) co_return validation_error_response(*issues);
        throw *err->app();
    }
    auto r = co_await services::save_version_backups(s, auth.caller(),
                                                     std::move(std::get<std::vector<services::VersionBackupItem>>(parsed)));
    co_return answer_py(r);
}

Task<Response> list_backups(AppState& s, Request& req, const AuthUser& auth) {
    auto ref = services::parse_backup_ref_query(req.query);
    if (auto* issue = std::get_if<Issue>(&ref)) co_return validation_error_response({std::move(*issue)});
    co_return answer_py(co_await services::list_version_backups(s, auth.caller(), std::get<std::string>(ref)));
}

Task<Response> get_backup(Process& s, Request& req, const AuthUser& auth) {
    std::string segment = path_text(req, "backup_id");
    if (!utf8::is_valid(segment))
        throw http::RejectResponse(Response::text("Invalid URL: Cannot parse `" + utf8::lossy(segment) + "` to a `String`", 400));
    auto id = services::parse_backup_id_path(segment);
    if (auto* issue = std::get_if<Issue>(&id)) co_return validation_error_response({std::move(*issue)});
    co_return answer_py(co_await services::get_version_backup(s, auth.caller(), std::get<std::optional<VersionBackupId>>(id)));
}

}  // namespace

http::Router version_backups_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/versions/backup", signed_in(state, list_backups));
    // Up to 200 versions of 2,000,000 characters each.
    r.post("/api/versions/backup", signed_in(state, save_backups), http::RouteOptions::large_json());
    r.get("/api/versions/backup/{backup_id}", signed_in(state, get_backup));
    return r;
}

}  // namespace pagelark::routers
