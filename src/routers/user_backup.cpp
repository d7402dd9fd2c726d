#include "routers/user_backup.hpp"

#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_rehearsal.hpp"
#include "services/user_backup/user_backup_remote.hpp"
#include "services/user_backup/user_backup_restore.hpp"
#include "services/user_backup/user_backup_run.hpp"

namespace pagelark::routers {
namespace {

namespace ub = services::user_backup;

Task<Response> get_config(Process& s, Request&, const AuthUser& auth) {
    auto row = co_await ub::load_user_backup_config(s, auth.caller());
    co_return answer_py(ub::build_user_backup_view(row));
}

Task<Response> get_status(Process& s, Request&, const AuthUser& auth) {
    auto row = co_await ub::load_user_backup_config(s, auth.caller());
    // Without a row: the status of a user who never ran a backup.
    co_return answer_py(ub::build_user_backup_status(row.value_or(ub::UserBackupConfig{})));
}

// The run goes on after the answer; it holds the state until it ends.
Task<void> run_detached(std::shared_ptr<AppState> state, CallerId caller) {
    co_await ub::run_requested_user_backup(*state, caller);
}

Task<Response> post_run(std::shared_ptr<AppState> state, Request&, const AuthUser& auth) {
    Process& s = process_of(*state);
    auto row = co_await ub::load_user_backup_config(s, auth.caller());
    if (!row || utf8::trim(row->webdav_url, true).empty()) throw bad_request("请先配置并保存 WebDAV 服务器");
    if (row->running) {
        const bool live = co_await ub::user_backup_running(s, auth.caller());
        if (live) throw conflict("已有备份任务在运行，请稍候");
    }
    s.runtime.spawn(run_detached(state, auth.caller()));
    co_return Response::json(R"({"started":true})");
}

Task<Response> list_rehearsal_reports(Process& s, Request&, const AuthUser& auth) {
    auto list = [dir = s.config.paths->data_dir, caller = auth.caller()] {
        return ub::list_rehearsal_reports(dir, caller);
    };
    std::optional<std::string> failure;
    ub::RehearsalReportList reports;
    try {
        reports = co_await s.runtime.blocking(std::move(list));
    } catch (const std::exception& e) {
        failure = std::string("rehearsal thread: ") + e.what();
    }
    if (failure) throw internal_error(*failure);
    co_return answer_py(reports);
}

Task<Response> get_rehearsal_report(Process& s, Request& req, const AuthUser& auth) {
    auto doc = ub::load_rehearsal_report(s.config.paths->data_dir, auth.caller(), req.param("report_id").value_or(""));
    if (!doc) throw not_found("报告不存在或已过期");
    co_return Response::json(py_json_text(*doc, PyJsonStyle::Compact));
}

}  // namespace

http::Router user_backup_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/user-backup/config", signed_in(state, get_config));
    r.put("/api/user-backup/config",
          signed_in(state, calls(ub::save_user_backup_config, user_id, request_body, answer_py)));
    r.get("/api/user-backup/status", signed_in(state, get_status));
    r.post("/api/user-backup/test",
           signed_in(state, calls(ub::test_webdav_connection, user_id, request_body, client_gone, answer_py)));
    r.post("/api/user-backup/run", signed_in(state, post_run));
    r.get("/api/user-backup/files",
          signed_in(state, calls(ub::list_user_backup_files, user_id, client_gone, answer_py)));
    r.post("/api/user-backup/rehearsal",
           signed_in(state, calls(ub::rehearse_webdav_backup, user_id, request_body, client_gone, answer_py)));
    r.post("/api/user-backup/restore/preview",
           signed_in(state, calls(ub::preview_webdav_restore, user_id, request_body, client_gone, answer_py)));
    r.post("/api/user-backup/restore/apply",
           signed_in(state, calls(ub::apply_webdav_restore, user_id, request_body, client_gone, answer_py)));

    // Upload routes: no body limit of their own; the file part streams to disk under its cap.
    http::RouteOptions upload = http::RouteOptions::unlimited();
    upload.stream_body = true;
    r.post("/api/user-backup/restore/preview-upload",
           signed_in(state, calls(ub::preview_uploaded_restore, user_id, upload_body, client_gone, answer_py)), upload);
    r.post("/api/user-backup/restore/apply-upload",
           signed_in(state, calls(ub::apply_uploaded_restore, user_id, upload_body, client_gone, answer_py)), upload);
    r.post("/api/user-backup/rehearsal-upload",
           signed_in(state, calls(ub::rehearse_uploaded_backup, user_id, upload_body, client_gone, answer_py)), upload);
    r.get("/api/user-backup/rehearsal/reports", signed_in(state, list_rehearsal_reports));
    r.get("/api/user-backup/rehearsal/reports/{report_id}", signed_in(state, get_rehearsal_report));
    return r;
}

}  // namespace pagelark::routers
