#include "routers/server_backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/query.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "path_settings.hpp"
#include "platform/volumes.hpp"
#include "routers/route_kit.hpp"
#include "services/request_waits.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/external_drives.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/package_delete.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/request_bodies.hpp"
#include "services/server_backup/restore_plan.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "services/server_backup/status_report.hpp"
#include "services/server_backup/verify.hpp"
#include "state.hpp"

namespace pagelark::routers {

namespace sb = services::server_backup;
namespace fs = std::filesystem;

namespace {

// The body object, or the finished refusal of the body reader.
PyValue object_body(const http::Request& req) {
    auto parsed = parse_object_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const AppError* app = err->app()) throw *app;
        throw body_refusal(*err);
    }
    return std::move(std::get<PyValue>(parsed));
}

template <class T>
T or_reject(std::variant<T, std::vector<Issue>> read) {
    if (auto* issues = std::get_if<std::vector<Issue>>(&read)) throw validation_issues(std::move(*issues));
    return std::move(std::get<T>(read));
}

Task<http::Response> get_admin_backup_status(std::shared_ptr<AppState> state, http::Request&, const AdminUser&) {
    std::optional<http::Response> res;
    try {
        // Written on the pool too: the page holds up to sixty packages and the coverage.
        auto work = [state] { return answer_py(sb::build_admin_backup_status(*state)); };
        res = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("status task failed: ") + e.what());
    }
    co_return std::move(*res);
}

// A slot for a verify or precheck that runs within its request.
Task<SemaphoreLease> single_check_slot(AppState& state, const Event* gone) {
    auto& jobs = state.server_backup->jobs;
    auto slot = co_await jobs.single_checks.acquire_for(state.runtime, jobs.single_check_wait, 1, gone);
    if (!slot) services::refuse_wait(gone, "a backup check", "有校验在运行，请稍后重试", 30);
    co_return slot;
}

Task<http::Response> start_backup_verify(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto in = or_reject(sb::read_backup_verify_body(object_body(req)));
    fs::path backups = sb::backups_dir(state->config.paths->data_dir);
    if (in.file.empty()) {
        std::string started_at = sb::start_backup_verify_job(state, in.deep);
        co_return answer_py(sb::BackupJobStarted{.kind = "verify", .started_at = started_at});
    }
    fs::path package = sb::resolve_backup_file(state->config.paths->data_dir, in.file);
    auto databases = sb::backup_database_names(state->config.db->database_url);
    auto slot = co_await single_check_slot(*state, req.client_gone.get());
    sb::SingleVerify result;
    try {
        auto work = [package, backups, databases, deep = in.deep] {
            return sb::verify_single_backup(package, backups, databases, deep);
        };
        result = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("verify task failed: ") + e.what());
    }
    co_return answer_py(result);
}

Task<http::Response> download_server_backup(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto query = parse_query_pairs(req.target.find('?') == std::string::npos ? std::nullopt
                                                                              : std::optional<std::string_view>(req.query));
    auto it = query.find("file");
    if (it == query.end()) {
        Issue issue;
        issue.type = "missing";
        issue.loc = {PyValue("query"), PyValue("file")};
        issue.msg = "Field required";
        co_return validation_error_response({std::move(issue)});
    }
    const std::string file = it->second;
    fs::path package = sb::resolve_backup_file(state->config.paths->data_dir, file);
    struct Opened {
        bool ok = false;
        std::uint64_t size = 0;
        std::string error;
    };
    Opened opened;
    try {
        auto work = [package] {
            Opened o;
            struct stat st {};
            if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                o.error = std::strerror(errno ? errno : EISDIR);
                return o;
            }
            o.ok = true;
            o.size = static_cast<std::uint64_t>(st.st_size);
            return o;
        };
        opened = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("download task failed: ") + e.what());
    }
    if (!opened.ok) throw internal_error("download failed: " + opened.error);
    http::Response resp;
    resp.status = 200;
    resp.headers.set("content-type", "application/zip");
    if (utf8::is_visible_ascii(file)) resp.headers.set("content-disposition", "attachment; filename=\"" + file + "\"");
    // Streamed from the file, its length known before the first byte.
    resp.body = http::FileBody{package.string(), 0, opened.size};
    co_return resp;
}

Task<http::Response> delete_server_backup(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    std::string file = or_reject(sb::read_backup_delete_body(object_body(req)));
    fs::path package = sb::resolve_backup_file(state->config.paths->data_dir, file);
    fs::path backups = sb::backups_dir(state->config.paths->data_dir);
    sb::DeleteOutcome outcome;
    try {
        auto work = [state, backups, package] { return sb::delete_server_backup_file(*state, backups, package); };
        outcome = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("delete task failed: ") + e.what());
    }
    switch (outcome.kind) {
        case sb::DeleteOutcome::Kind::Refused:
            if (outcome.status == 400) throw bad_request(outcome.message);
            throw conflict(outcome.message);
        case sb::DeleteOutcome::Kind::Failed: throw internal_error(outcome.message);
        case sb::DeleteOutcome::Kind::Done: break;
    }
    co_return answer_py(sb::DeletedOut{file});
}

Task<http::Response> run_server_backup_job(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto in = or_reject(sb::read_backup_run_body(object_body(req)));
    if (!sb::backup_scripts_available(*state)) throw sb::scripts_missing_error();
    std::string script;
    std::vector<std::string> args;
    if (in.kind == "backup") {
        script = "backup.py";
        args = {"--mode", "auto"};
    } else if (in.kind == "weekly") {
        script = "backup.py";
        args = {"--mode", "weekly"};
    } else if (in.kind == "snapshot") {
        std::string label(utf8::trim(in.label));
        // A label starting with "-" would read as an option of the script.
        if (!sb::is_valid_snapshot_label(label) || label.front() == '-')
            throw unprocessable("快照标签只能包含字母/数字/-/_（1~40 位）");
        script = "backup.py";
        args = {"--label", label};
    } else if (in.kind == "drill") {
        script = "drill.py";
    } else if (in.kind == "sync") {
        script = "offsite_sync.py";
        args = {"--sync"};
    } else {
        throw unprocessable("kind 只支持 backup / weekly / snapshot / drill / sync");
    }
    std::string started_at = sb::start_backup_script_job(state, in.kind, script, std::move(args));
    co_return answer_py(sb::BackupJobStarted{.kind = in.kind, .started_at = started_at});
}

Task<http::Response> sync_external_backup_drive(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    std::string path = or_reject(sb::read_external_sync_body(object_body(req)));
    if (!sb::backup_scripts_available(*state)) throw sb::scripts_missing_error();
    std::string target(utf8::trim(path));
    std::vector<std::string> args{"--sync"};
    if (!target.empty()) {
        // Only a folder path, never something the script could read as an option.
        if (!fs::path(target).is_absolute()) throw unprocessable("请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）");
        args.push_back(target);
    }
    std::string started_at = sb::start_backup_script_job(state, "sync", "offsite_sync.py", std::move(args));
    co_return answer_py(sb::BackupJobStarted{.kind = "sync", .started_at = started_at});
}

Task<http::Response> init_external_backup_drive(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto in = or_reject(sb::read_external_init_body(object_body(req)));
    std::string path(utf8::trim(in.path));
    if (path.empty() || !platform::is_absolute_volume_path(path)) {
        throw unprocessable("请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）");
    }
    const fs::path backups = sb::backups_dir(state->config.paths->data_dir);
    if (sb::read_backup_job_state(state->server_backup->jobs, backups, state->config.db->database_url).active) {
        throw conflict("有任务在运行，请等它结束再初始化");
    }
    if (!sb::backup_scripts_available(*state)) throw sb::scripts_missing_error();

    sb::DriveInitOut result;
    std::optional<std::string> crashed;
    try {
        auto work = [state, path] {
            sb::DriveInitOut r = sb::write_backup_drive_identity(*state->volumes, path);
            r.same_volume =
                sb::is_same_volume(*state->volumes, r.target, sb::backups_dir(state->config.paths->data_dir));
            return r;
        };
        result = co_await state->runtime.blocking(std::move(work));
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        crashed = e.what();
    }
    if (crashed) throw internal_error("init task failed: " + *crashed);

    if (in.sync_now) {
        std::string started_at = sb::start_backup_script_job(state, "sync", "offsite_sync.py", {"--sync", result.target});
        result.job = sb::BackupJobStarted{.kind = "sync", .started_at = started_at};
    }
    co_return http::Response::json(record_text<record_style::py_spaced>(result));
}

Task<http::Response> list_external_backup_drives(std::shared_ptr<AppState> state, http::Request&, const AdminUser&) {
    sb::DriveScan answer;
    try {
        auto work = [state] { return sb::scan_external_backup_drives(*state); };
        answer = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("drives task failed: ") + e.what());
    }
    co_return answer_py(answer);
}

Task<sb::ServerRestorePlan> checked_plan(std::shared_ptr<AppState> state, sb::ServerRestoreIn in, const Event* gone) {
    auto slot = co_await single_check_slot(*state, gone);
    co_return co_await sb::plan_server_restore(state, std::move(in));
}

Task<http::Response> precheck_server_restore(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto in = or_reject(sb::read_server_restore_request(object_body(req)));
    if (!sb::backup_scripts_available(*state)) throw sb::scripts_missing_error();
    co_return answer_py(co_await checked_plan(state, std::move(in), req.client_gone.get()));
}

Task<http::Response> start_server_restore(std::shared_ptr<AppState> state, http::Request& req, const AdminUser&) {
    auto in = or_reject(sb::read_server_restore_request(object_body(req)));
    if (in.confirm != "恢复") throw bad_request("请输入「恢复」两个字确认");
    if (in.scope != "all" && in.scope != "db" && in.scope != "files") throw unprocessable("scope 只支持 all / db / files");
    if (!sb::backup_scripts_available(*state)) throw sb::scripts_missing_error();
    std::vector<std::string> args{"--file", in.file, "--scope", in.scope, "--yes", "--maintenance"};
    if (in.exact) args.push_back("--exact");
    auto plan = co_await checked_plan(state, in, req.client_gone.get());
    if (!plan.problems.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < plan.problems.size(); ++i) joined += (i ? "；" : "") + plan.problems[i];
        throw bad_request("预检未通过：" + joined);
    }
    std::string started_at = sb::start_backup_script_job(state, "restore", "restore.py", std::move(args));
    co_return answer_py(sb::BackupJobStarted{.kind = "restore", .started_at = started_at});
}

}  // namespace

http::Router server_backup_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/admin/backup/status", admin(state, get_admin_backup_status));
    r.post("/api/admin/backup/verify", admin(state, start_backup_verify));
    r.get("/api/admin/backup/download", admin(state, download_server_backup));
    r.post("/api/admin/backup/delete", admin(state, delete_server_backup));
    r.post("/api/admin/backup/run", admin(state, run_server_backup_job));
    r.post("/api/admin/backup/restore/precheck", admin(state, precheck_server_restore));
    r.post("/api/admin/backup/restore", admin(state, start_server_restore));
    r.post("/api/admin/backup/external/sync", admin(state, sync_external_backup_drive));
    r.post("/api/admin/backup/external/init", admin(state, init_external_backup_drive));
    r.get("/api/admin/backup/external/drives", admin(state, list_external_backup_drives));
    return r;
}

}  // namespace pagelark::routers
