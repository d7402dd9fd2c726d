/*
 * Answers the backup console's requests: status, verify, download, delete, script jobs, restores
 * and external drives. Request fields are checked first; slow file work then runs on the runtime's
 * blocking pool, where an unexpected exception becomes an internal error naming the task. Checks
 * that a client waits for share the `single_checks` slots. Long work becomes a detached job: the
 * route awaits a starter from `detached_work`, passes it with `hold` to the job function, and
 * answers with the start time.
 */
#include "services/server_backup/backup_console.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/record_writer.hpp"
#include "core/semaphore.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "platform/volumes.hpp"
#include "services/request_waits.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "state.hpp"

namespace pagelark::services::server_backup {

namespace {

// A slot for a verify or precheck that runs within its request.
Task<SemaphoreLease> single_check_slot(AppState& state, const Event* gone) {
    auto& jobs = state.server_backup->jobs;
    // The wait ends with a lease, after `single_check_wait`, or when `gone` is set. The last two
    // give an empty lease.
    auto slot = co_await jobs.single_checks.acquire_for(state.runtime, jobs.single_check_wait, 1, gone);
    // refuse_wait does not return, so the co_return below is reached only with a held lease. It
    // tells a departed client from a busy server itself; 30 is the retry delay of the busy answer.
    if (!slot) refuse_wait(gone, "a backup check", "有校验在运行，请稍后重试", 30);
    co_return slot;
}

// Shared by the precheck route and by the precheck in front of a real restore, so both wait in the
// same queue as single verifies.
Task<ServerRestorePlan> checked_plan(AppState& state, ServerRestoreIn in, const Event* gone) {
    // The lease is a local of this coroutine, so it is held until the plan is ready and is given
    // back when planning throws.
    auto slot = co_await single_check_slot(state, gone);
    co_return co_await plan_server_restore(state, std::move(in));
}

// The routes that depend on the scripts call this before they write anything or ask for a job
// starter, so a refusal here leaves nothing behind.
void require_scripts(const AppState& state) {
    if (!backup_scripts_available(state)) throw scripts_missing_error();
}

}  // namespace

// The work borrows `state`, so the caller must keep it alive until the task has ended.
Task<std::string> admin_backup_status_text(AppState& state) {
    try {
        auto work = [&state] { return record_text<record_style::py>(build_admin_backup_status(state)); };
        co_return co_await state.runtime.blocking(work);
    } catch (const std::exception& e) {
        throw internal_error(std::string("status task failed: ") + e.what());
    }
}

// An empty file name asks for the job, which outlives the request and therefore takes `hold`. A
// named package is verified while the client waits, and `gone` matters only on that path.
Task<VerifyAnswer> start_backup_verify(AppState& state, StateHold hold, BackupVerifyIn in, const Event* gone) {
    fs::path backups = backups_dir(state.config.paths->data_dir);
    if (in.file.empty()) {
        // The starter is awaited before `hold` is given away, so a throw here leaves no job
        // started.
        const auto start = co_await state.detached_work.starter(backup_job_bound());
        std::string started_at = start_backup_verify_job(std::move(hold), start, in.deep);
        co_return BackupJobStarted{.kind = "verify", .started_at = started_at};
    }
    // The name and the database list are settled before the slot is asked for, so an exception
    // from either does not use up a turn.
    fs::path package = resolve_backup_file(state.config.paths->data_dir, in.file);
    auto databases = backup_database_names(state.config.db->database_url);
    auto slot = co_await single_check_slot(state, gone);
    try {
        // The work runs on another thread and gets copies of all it needs. `slot` stays in this
        // frame until the result is back, which keeps the check counted while it runs.
        auto work = [package, backups, databases, deep = in.deep] {
            return verify_single_backup(package, backups, databases, deep);
        };
        co_return co_await state.runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("verify task failed: ") + e.what());
    }
}

// Opens nothing: it resolves the name and measures the file with stat, so the size is that of this
// moment.
Task<BackupDownload> open_backup_download(AppState& state, BackupDownloadQuery query) {
    fs::path package = resolve_backup_file(state.config.paths->data_dir, query.file);
    // Carries the outcome back from the pool: a size when `ok`, else the system's error text. A
    // failed lookup thus comes back as data and reads "download failed", while an exception reads
    // "download task failed".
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
        opened = co_await state.runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("download task failed: ") + e.what());
    }
    if (!opened.ok) throw internal_error("download failed: " + opened.error);
    co_return BackupDownload{std::move(query.file), std::move(package), opened.size};
}

Task<DeletedOut> delete_server_backup(AppState& state, BackupDeleteIn in) {
    fs::path package = resolve_backup_file(state.config.paths->data_dir, in.file);
    fs::path backups = backups_dir(state.config.paths->data_dir);
    DeleteOutcome outcome;
    try {
        auto work = [&state, backups, package] { return delete_server_backup_file(state, backups, package); };
        outcome = co_await state.runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw internal_error(std::string("delete task failed: ") + e.what());
    }
    // A refusal with status 400 keeps it, and any other refused status becomes a conflict. Failed
    // is reported as an internal error, and Done goes on to the answer.
    switch (outcome.kind) {
        case DeleteOutcome::Kind::Refused:
            if (outcome.status == 400) throw bad_request(outcome.message);
            throw conflict(outcome.message);
        case DeleteOutcome::Kind::Failed: throw internal_error(outcome.message);
        case DeleteOutcome::Kind::Done: break;
    }
    co_return DeletedOut{std::move(in.file)};
}

// Turns `kind` into a script and its arguments. The checked label is the only request text that
// reaches the command line: "weekly" gives `backup.py --mode weekly`, and a snapshot labelled " v1
// " gives `backup.py --label v1`.
Task<BackupJobStarted> run_server_backup_job(AppState& state, StateHold hold, BackupRunIn in) {
    require_scripts(state);
    std::string script;
    std::vector<std::string> args;
    if (in.kind == "backup") {
        script = "backup.py";
        args = {"--mode", "auto"};
    } else if (in.kind == "weekly") {
        script = "backup.py";
        args = {"--mode", "weekly"};
    } else if (in.kind == "snapshot") {
        // The trimmed label is both the one checked and the one passed on. The validity test comes
        // first because front() needs a non-empty text.
        std::string label(utf8::trim(in.label));
        // A label starting with "-" would read as an option of the script.
        if (!is_valid_snapshot_label(label) || label.front() == '-')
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
    const auto start = co_await state.detached_work.starter(backup_job_bound());
    std::string started_at = start_backup_script_job(std::move(hold), start, in.kind, script, std::move(args));
    co_return BackupJobStarted{.kind = in.kind, .started_at = started_at};
}

Task<ServerRestorePlan> precheck_server_restore(AppState& state, ServerRestoreIn in, const Event* gone) {
    require_scripts(state);
    co_return co_await checked_plan(state, std::move(in), gone);
}

// The cheap checks of the request come first, then the scripts, then the plan, which may have to
// wait for a slot. The job is started last, so each refusal before it leaves the data as it was.
Task<BackupJobStarted> start_server_restore(AppState& state, StateHold hold, ServerRestoreIn in, const Event* gone) {
    if (in.confirm != "恢复") throw bad_request("请输入「恢复」两个字确认");
    if (in.scope != "all" && in.scope != "db" && in.scope != "files") throw unprocessable("scope 只支持 all / db / files");
    require_scripts(state);
    // Built from the same request the plan is made for; `in` is copied into checked_plan, not
    // changed. File a.zip with scope db and `exact` gives `--file a.zip --scope db --yes
    // --maintenance --exact`.
    std::vector<std::string> args{"--file", in.file, "--scope", in.scope, "--yes", "--maintenance"};
    if (in.exact) args.push_back("--exact");
    // The check slot is already free again when this returns, so the restore job does not occupy
    // one.
    auto plan = co_await checked_plan(state, in, gone);
    if (!plan.problems.empty()) {
        std::string joined;
        // The separator goes between problems only: "a" and "b" read "a；b". The client sees the
        // whole list in one answer.
        for (std::size_t i = 0; i < plan.problems.size(); ++i) joined += (i ? "；" : "") + plan.problems[i];
        throw bad_request("预检未通过：" + joined);
    }
    const auto start = co_await state.detached_work.starter(backup_job_bound());
    std::string started_at = start_backup_script_job(std::move(hold), start, "restore", "restore.py", std::move(args));
    co_return BackupJobStarted{.kind = "restore", .started_at = started_at};
}

Task<BackupJobStarted> sync_external_backup_drive(AppState& state, StateHold hold, ExternalSyncIn in) {
    require_scripts(state);
    // An empty path is allowed: the script then gets `--sync` alone, the same call as the "sync"
    // kind of run_server_backup_job.
    std::string target(utf8::trim(in.path));
    std::vector<std::string> args{"--sync"};
    if (!target.empty()) {
        // Only a folder path, never something the script could read as an option.
        if (!fs::path(target).is_absolute()) throw unprocessable("请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）");
        args.push_back(target);
    }
    const auto start = co_await state.detached_work.starter(backup_job_bound());
    std::string started_at =
        start_backup_script_job(std::move(hold), start, "sync", "offsite_sync.py", std::move(args));
    co_return BackupJobStarted{.kind = "sync", .started_at = started_at};
}

Task<DriveInitOut> init_external_backup_drive(AppState& state, StateHold hold, ExternalInitIn in) {
    std::string path(utf8::trim(in.path));
    if (path.empty() || !platform::is_absolute_volume_path(path)) {
        throw unprocessable("请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）");
    }
    const fs::path backups = backups_dir(state.config.paths->data_dir);
    // A running job refuses the request here, before the drive is written to.
    if (read_backup_job_state(state.server_backup->jobs, backups, state.config.db->database_url).active) {
        throw conflict("有任务在运行，请等它结束再初始化");
    }
    require_scripts(state);

    DriveInitOut result;
    std::optional<std::string> crashed;
    try {
        auto work = [&state, path] {
            DriveInitOut r = write_backup_drive_identity(*state.volumes, path);
            // Compares the target that the identity writer returned, not the text of the request.
            // The sync below uses the same target.
            r.same_volume = is_same_volume(*state.volumes, r.target, backups_dir(state.config.paths->data_dir));
            return r;
        };
        result = co_await state.runtime.blocking(std::move(work));
    } catch (const AppError&) {
        // An AppError already carries its own answer and goes out unchanged. Other exceptions are
        // kept as text and become an internal error after the try block.
        throw;
    } catch (const std::exception& e) {
        crashed = e.what();
    }
    if (crashed) throw internal_error("init task failed: " + *crashed);

    // The drive's identity is already written at this point, so a throw while starting the sync
    // still leaves the folder a target. Without `sync_now`, `hold` is simply dropped and no job is
    // reported.
    if (in.sync_now) {
        const auto start = co_await state.detached_work.starter(backup_job_bound());
        std::string started_at =
            start_backup_script_job(std::move(hold), start, "sync", "offsite_sync.py", {"--sync", result.target});
        result.job = BackupJobStarted{.kind = "sync", .started_at = started_at};
    }
    co_return result;
}

Task<DriveScan> list_external_backup_drives(AppState& state) {
    try {
        auto work = [&state] { return scan_external_backup_drives(state); };
        co_return co_await state.runtime.blocking(work);
    } catch (const std::exception& e) {
        throw internal_error(std::string("drives task failed: ") + e.what());
    }
}

}  // namespace pagelark::services::server_backup
