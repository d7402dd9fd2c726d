#include "routers/user_backup.hpp"

#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "services/fetch/guard.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_rehearsal.hpp"
#include "services/user_backup/user_backup_remote.hpp"
#include "services/user_backup/user_backup_restore.hpp"
#include "services/user_backup/user_backup_run.hpp"
#include "services/user_backup/webdav_client.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace ub = services::user_backup;

Task<Response> get_config(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto row = co_await ub::load_user_backup_config(s, auth.user.id);
    co_return Response::json(py_json_text(ub::build_user_backup_view(row), PyJsonStyle::Compact));
}

Task<Response> put_config(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return Response::json(co_await ub::save_user_backup_config(s, auth.user.id, req.body));
}

Task<Response> get_status(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto row = co_await ub::load_user_backup_config(s, auth.user.id);
    // Without a row: the status of a user who never ran a backup.
    co_return Response::json(
        py_json_text(ub::build_user_backup_status(row.value_or(ub::UserBackupConfig{})), PyJsonStyle::Compact));
}

// The run goes on after the answer; it holds the state until it ends.
Task<void> run_detached(std::shared_ptr<AppState> state, std::int64_t user_id) {
    try {
        co_await ub::run_user_backup(*state, user_id, "manual", ub::webdav_remote_factory(state->fetch_guard,
                                                                   services::fetch::InternalAllowance::parse(
                                                                       state->config.webdav_allowed_hosts)));
    } catch (const std::exception&) {
        // The run records its own failures in the row.
    }
}

Task<Response> post_run(std::shared_ptr<AppState> state, Request& req) {
    AppState& s = *state;
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto row = co_await ub::load_user_backup_config(s, auth.user.id);
    if (!row || utf8::trim(row->webdav_url, true).empty()) throw bad_request("请先配置并保存 WebDAV 服务器");
    if (row->running) {
        const bool live = co_await ub::user_backup_running(s, auth.user.id);
        if (live) throw conflict("已有备份任务在运行，请稍候");
    }
    s.runtime.spawn(run_detached(state, auth.user.id));
    co_return Response::json(R"({"started":true})");
}

// A route whose answer is the JSON text a service gives for the caller and the body.
using BodyService = Task<std::string> (*)(AppState&, std::int64_t, std::string_view);
http::Handler with_body(const std::shared_ptr<AppState>& state, BodyService fn) {
    return [state, fn](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        co_return Response::json(co_await fn(*state, auth.user.id, req.body));
    };
}

using HandlerFn = Task<Response> (*)(AppState&, Request&);
http::Handler on(const std::shared_ptr<AppState>& state, HandlerFn fn) {
    return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
}

}  // namespace

http::Router user_backup_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/user-backup/config", on(state, get_config));
    r.put("/api/user-backup/config", on(state, put_config));
    r.get("/api/user-backup/status", on(state, get_status));
    r.post("/api/user-backup/test", with_body(state, ub::test_webdav_connection));
    r.post("/api/user-backup/run", [state](Request& req) -> Task<Response> { return post_run(state, req); });
    r.get("/api/user-backup/files", [state](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        co_return Response::json(co_await ub::list_user_backup_files(*state, auth.user.id));
    });
    r.post("/api/user-backup/rehearsal", with_body(state, ub::rehearse_webdav_backup));
    r.post("/api/user-backup/restore/preview", with_body(state, ub::preview_webdav_restore));
    r.post("/api/user-backup/restore/apply", with_body(state, ub::apply_webdav_restore));

    // Upload routes: no body limit of their own; the file part streams to disk under its cap.
    http::RouteOptions upload = http::RouteOptions::unlimited();
    upload.stream_body = true;
    r.post(
        "/api/user-backup/restore/preview-upload",
        [state](Request& req) -> Task<Response> {
            auto auth = co_await extractors::extract_auth_user(*state, req);
            co_return Response::json(co_await ub::preview_uploaded_restore(*state, auth.user.id, req));
        },
        upload);
    r.post(
        "/api/user-backup/restore/apply-upload",
        [state](Request& req) -> Task<Response> {
            auto auth = co_await extractors::extract_auth_user(*state, req);
            co_return Response::json(co_await ub::apply_uploaded_restore(*state, auth.user.id, req));
        },
        upload);
    r.post(
        "/api/user-backup/rehearsal-upload",
        [state](Request& req) -> Task<Response> {
            auto auth = co_await extractors::extract_auth_user(*state, req);
            co_return Response::json(co_await ub::rehearse_uploaded_backup(*state, auth.user.id, req));
        },
        upload);
    r.get("/api/user-backup/rehearsal/reports", [state](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        const auto dir = state->config.data_dir;
        const auto uid = auth.user.id;
        auto list = [dir, uid] { return ub::list_rehearsal_reports_json(dir, uid); };
        std::optional<std::string> failure;
        std::string text;
        try {
            text = co_await state->runtime.blocking(std::move(list));
        } catch (const std::exception& e) {
            failure = std::string("rehearsal thread: ") + e.what();
        }
        if (failure) throw internal_error(*failure);
        co_return Response::json(std::move(text));
    });
    r.get("/api/user-backup/rehearsal/reports/{report_id}", [state](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        auto doc = ub::load_rehearsal_report(state->config.data_dir, auth.user.id, req.param("report_id").value_or(""));
        if (!doc) throw not_found("报告不存在或已过期");
        co_return Response::json(py_json_text(*doc, PyJsonStyle::Compact));
    });
    return r;
}

}  // namespace pagelark::routers
