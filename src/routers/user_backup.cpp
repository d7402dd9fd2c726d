/*
 * Binds the /api/user-backup routes to the functions in services::user_backup, each behind a
 * sign-in. Nearly all are one service function wrapped by calls, which gathers the listed inputs
 * and shapes the answer. The run route differs: post_run checks the saved configuration, starts
 * run_detached and answers without waiting for its end. All run requests share one OwnerGate, made
 * when the router is built.
 */
#include "routers/user_backup.hpp"

#include "core/detached_work.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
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

// The run goes on after the answer and holds the whole state until it ends
// (its package upload takes the AppState).
Task<void> run_detached(std::shared_ptr<AppState> state, CallerId caller) {
    // Both parameters are taken by value, so the coroutine's frame owns them. A reference to the
    // request's AuthUser would dangle once the answer is sent.
    co_await ub::run_requested_user_backup(*state, caller);
}

// `runs`: one run of a user's at a time in this process, so that requests at
// once start one run, not one each past the check of the flag below.
Task<Response> post_run(std::shared_ptr<AppState> state, const AuthUser& auth, std::shared_ptr<OwnerGate> runs) {
    Process& s = process_of(*state);
    auto row = co_await ub::load_user_backup_config(s, auth.caller());
    // No saved row and an address that trims to nothing are refused alike, before any work is
    // started.
    if (!row || utf8::trim(row->webdav_url, true).empty()) throw bad_request("请先配置并保存 WebDAV 服务器");
    // The stored flag alone refuses nothing. When it is set, user_backup_running decides, so a
    // flag with no live run behind it lets the request go on.
    if (row->running) {
        const bool live = co_await ub::user_backup_running(s, auth.caller());
        if (live) throw conflict("已有备份任务在运行，请稍候");
    }
    const OwnBound one_run{"one run per user: `runs`, and the run claims the user's running flag", std::move(runs)};
    const bool started = co_await s.detached_work.start(one_run, run_detached(state, auth.caller()));
    // A start refused by the gate reads the same to the client as a live run found above.
    if (!started) throw conflict("已有备份任务在运行，请稍候");
    // Says only that the run has begun; a later failure of the backup cannot show in this answer.
    co_return Response::json(R"({"started":true})");
}

}  // namespace

http::Router user_backup_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/user-backup/config", signed_in(state, calls(ub::get_user_backup_view, user_id, answer_py)));
    r.put("/api/user-backup/config",
          signed_in(state, calls(ub::save_user_backup_config, user_id, py_body<ub::UserBackupConfigIn>, answer_py)));
    r.get("/api/user-backup/status", signed_in(state, calls(ub::get_user_backup_status, user_id, answer_py)));
    r.post("/api/user-backup/test",
           signed_in(state, calls(ub::test_webdav_connection, user_id, py_body<ub::WebdavTestIn>, client_gone, answer_py)));
    // The init-capture runs once, when the route is made, and each request copies the same
    // pointer. A gate made inside the body would be new for every request and hold nothing back.
    r.post("/api/user-backup/run",
           signed_in(state, [runs = std::make_shared<OwnerGate>(1)](std::shared_ptr<AppState> st, Request&,
                                                                     const AuthUser& auth) {
               return post_run(std::move(st), auth, runs);
           }));
    r.get("/api/user-backup/files",
          signed_in(state, calls(ub::list_user_backup_files, user_id, client_gone, answer_py)));
    r.post("/api/user-backup/rehearsal",
           signed_in(state, calls(ub::rehearse_webdav_backup, user_id, py_body<ub::WebdavRehearsalIn>, client_gone,
                                  answer_py)));
    r.post("/api/user-backup/restore/preview",
           signed_in(state, calls(ub::preview_webdav_restore, user_id, py_body<ub::WebdavRestoreIn>, client_gone,
                                  answer_py)));
    // The preview gets client_gone, the apply runs_to_its_end: a restore that is being written
    // must not hang on whether the client still waits.
    r.post("/api/user-backup/restore/apply",
           signed_in(state, calls(ub::apply_webdav_restore, user_id, py_body<ub::WebdavRestoreIn>, runs_to_its_end,
                                  answer_py)));

    // Upload routes: no body limit of their own; the file part streams to disk under its cap.
    http::RouteOptions upload = http::RouteOptions::unlimited();
    // Belongs with the lifted limit: gathered whole, a body of any size would have to fit in
    // memory.
    upload.stream_body = true;
    r.post("/api/user-backup/restore/preview-upload",
           signed_in(state, calls(ub::preview_uploaded_restore, user_id, upload_body, client_gone, answer_py)), upload);
    r.post("/api/user-backup/restore/apply-upload",
           signed_in(state, calls(ub::apply_uploaded_restore, user_id, upload_body, runs_to_its_end, answer_py)), upload);
    // Each upload route has to be handed `upload` itself; a new one without it gets the router's
    // default options.
    r.post("/api/user-backup/rehearsal-upload",
           signed_in(state, calls(ub::rehearse_uploaded_backup, user_id, upload_body, client_gone, answer_py)), upload);
    r.get("/api/user-backup/rehearsal/reports",
          signed_in(state, calls(ub::get_rehearsal_reports, user_id, answer_py)));
    r.get("/api/user-backup/rehearsal/reports/{report_id}",
          signed_in(state, calls(ub::get_rehearsal_report, user_id, path_str("report_id"), answer_py)));
    return r;
}

}  // namespace pagelark::routers
