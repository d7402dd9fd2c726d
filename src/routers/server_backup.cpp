#include "routers/server_backup.hpp"

#include <variant>

#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/server_backup/backup_console.hpp"

namespace pagelark::routers {

namespace sb = services::server_backup;

namespace {

struct VerifyAnswer {
    Response operator()(const sb::VerifyAnswer& out) const {
        return std::visit([](const auto& v) { return answer_py(v); }, out);
    }
};

// The package streamed from its file, its length known before the first byte.
Response download_answer(const sb::BackupDownload& out) {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "application/zip");
    if (utf8::is_visible_ascii(out.file))
        res.headers.set("content-disposition", "attachment; filename=\"" + out.file + "\"");
    res.body = http::FileBody{out.package.string(), 0, out.size};
    return res;
}

// The drive's answer is written with a blank after each separator.
Response spaced_answer(const sb::DriveInitOut& out) {
    return Response::json(record_text<record_style::py_spaced>(out));
}

}  // namespace

http::Router server_backup_router(std::shared_ptr<AppState> state) {
    // What a started job keeps the state by until it ends.
    const auto hold = fixed(state);
    http::Router r;
    r.get("/api/admin/backup/status", admin(state, calls(sb::admin_backup_status_text, answer_text)));
    r.post("/api/admin/backup/verify",
           admin(state, calls(sb::start_backup_verify, hold, py_body<sb::BackupVerifyIn>, runs_to_its_end, VerifyAnswer{})));
    r.get("/api/admin/backup/download",
          admin(state, calls(sb::open_backup_download, py_query<sb::BackupDownloadQuery>, download_answer)));
    r.post("/api/admin/backup/delete",
           admin(state, calls(sb::delete_server_backup, py_body<sb::BackupDeleteIn>, answer_py)));
    r.post("/api/admin/backup/run", admin(state, calls(sb::run_server_backup_job, hold, py_body<sb::BackupRunIn>, answer_py)));
    r.post("/api/admin/backup/restore/precheck",
           admin(state, calls(sb::precheck_server_restore, py_body<sb::ServerRestoreIn>, client_gone, answer_py)));
    r.post("/api/admin/backup/restore",
           admin(state, calls(sb::start_server_restore, hold, py_body<sb::ServerRestoreIn>, runs_to_its_end, answer_py)));
    r.post("/api/admin/backup/external/sync",
           admin(state, calls(sb::sync_external_backup_drive, hold, py_body<sb::ExternalSyncIn>, answer_py)));
    r.post("/api/admin/backup/external/init",
           admin(state, calls(sb::init_external_backup_drive, hold, py_body<sb::ExternalInitIn>, spaced_answer)));
    r.get("/api/admin/backup/external/drives", admin(state, calls(sb::list_external_backup_drives, answer_py)));
    return r;
}

}  // namespace pagelark::routers
