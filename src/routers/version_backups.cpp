#include "routers/version_backups.hpp"

#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/version_backups/version_backups.hpp"

namespace pagelark::routers {
namespace {

// The id is text before it is a number: a segment that is not UTF-8 is
// refused as the framework refuses a text parameter, before its 422.
struct BackupIdInput {
    PyPathIdInput<VersionBackupId> id{"backup_id"};
    PyRules rules = id.rules;
    VersionBackupId collect(const Request& req, std::vector<Issue>& issues) const {
        std::string segment = path_text(req, id.name);
        if (!utf8::is_valid(segment))
            throw http::RejectResponse(
                Response::text("Invalid URL: Cannot parse `" + utf8::lossy(segment) + "` to a `String`", 400));
        return id.collect(req, issues);
    }
};

}  // namespace

http::Router version_backups_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/versions/backup",
          signed_in(state, calls(services::list_version_backups, user_id, py_query<services::BackupRefQuery>, answer_py)));
    // Up to 200 versions of 2,000,000 characters each.
    r.post("/api/versions/backup",
           signed_in(state, calls(services::save_version_backups, user_id, py_body<services::VersionBackupsIn>, answer_py)),
           http::RouteOptions::large_json());
    // A number outside 64 bits names no backup.
    r.get("/api/versions/backup/{backup_id}",
          signed_in(state, calls(services::get_version_backup, user_id, BackupIdInput{}, answer_py)));
    return r;
}

}  // namespace pagelark::routers
