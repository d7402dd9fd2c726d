/*
 * Runs one backup job at a time, either a script in a child process or an in-process verification,
 * and records how it ended. A starter checks and registers the job under the registry mutex, then
 * hands a coroutine to the caller's `start`. When the work ends, finish_backup_job saves the run,
 * unregisters the kind and prunes old logs, in that order. Log text passes through the masking
 * helpers before it is shown or stored. Shutdown sets a flag under the same mutex, so a starter
 * either registers before it or is refused.
 */
#include "services/server_backup/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/log.hpp"
#include "core/detached_work.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "path_settings.hpp"
#include "platform/child_exit.hpp"
#include "platform/child_process.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "services/server_backup/verify.hpp"
#include "state.hpp"

// POSIX leaves this declaration to the program; the array ends with a null pointer, which is where
// collect_secrets stops.
extern char** environ;

namespace pagelark::services::server_backup {

namespace {

spdlog::logger& logger() { return log::get("pagelark_backend::services::server_backup"); }

// No value may be empty: find would match an empty one at every position and the loop in mask_with
// would never end. collect_secrets keeps this rule by testing the URL password and by its minimum
// length for environment values.
struct Secrets {
    std::vector<std::string> values;  // longest first
};

std::string url_password(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view auth = url.substr(scheme + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    auto at = auth.rfind('@');
    if (at == std::string_view::npos) return {};
    auto info = auth.substr(0, at);
    auto colon = info.find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(info.substr(colon + 1));
}

Secrets collect_secrets(std::string_view database_url) {
    Secrets s;
    // Taken at any length above zero, whereas environment values must have six characters.
    if (auto pw = url_password(database_url); !pw.empty()) s.values.push_back(pw);
    static constexpr std::string_view kSuffixes[] = {"PASSWORD", "SECRET", "TOKEN", "KEY"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        // Upper-casing the ASCII letters lets db_password match the same suffix as DB_PASSWORD.
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string_view value = kv.substr(eq + 1);
        // Short values such as "1" or "true" turn up in ordinary log text, and masking them would
        // make the log unreadable.
        if (utf8::char_count(value) < 6) continue;
        // Only the end of the name counts: API_TOKEN matches, TOKEN_TTL does not. One match is
        // enough, so a value is added once per variable.
        for (auto suffix : kSuffixes)
            if (std::string_view(name).ends_with(suffix)) {
                s.values.emplace_back(value);
                break;
            }
    }
    // The order matters when one secret contains another. With "abcdef" masked before "abcdefgh",
    // the longer one would leave "***gh" in the line.
    std::sort(s.values.begin(), s.values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return s;
}

// Works on every "//" in the line and needs no scheme before it. In "//u:pw@h/db" the authority is
// "u:pw@h", with the colon at 1 and the "@" at 4, so two characters from index 4 of the line are
// replaced, giving "//u:***@h/db". The user name and the host stay readable.
std::string mask_urls(std::string line) {
    std::size_t from = 0;
    while (true) {
        auto p = line.find("//", from);
        if (p == std::string::npos) break;
        std::size_t start = p + 2;
        std::size_t end = line.find_first_of("/?# \t\"'", start);
        if (end == std::string::npos) end = line.size();
        std::string_view auth(line.data() + start, end - start);
        auto at = auth.rfind('@');
        if (at != std::string_view::npos) {
            auto colon = auth.substr(0, at).find(':');
            // An empty password, as in "//u:@h", has nothing to hide and is left as it is.
            if (colon != std::string_view::npos && at > colon + 1) {
                line.replace(start + colon + 1, at - colon - 1, "***");
                // The replacement changed the length of the line, so the old end no longer holds.
                // The new one is just past the "@": in the example 2 + 1 + 1 + 3 + 1 = 8, the
                // index of "h".
                end = start + colon + 1 + 3 + 1;
            }
        }
        // Moves at least past the two slashes just found, so each round advances and the loop
        // ends.
        from = std::max(end, start);
    }
    return line;
}

std::string mask_with(std::string line, const Secrets& secrets) {
    line = mask_urls(std::move(line));
    for (const auto& s : secrets.values) {
        std::size_t at = 0;
        while ((at = line.find(s, at)) != std::string::npos) {
            line.replace(at, s.size(), "***");
            // Steps over the mask just written. Without this a secret made of asterisks would
            // match its own replacement forever.
            at += 3;
        }
    }
    return line;
}

// The caller collects the secrets once for the whole tail, so the environment is not walked again
// for each line.
std::vector<std::string> masked_tail(const fs::path& path, std::size_t n, const Secrets& secrets) {
    auto lines = read_log_tail(path, n);
    for (auto& l : lines) l = mask_with(std::move(l), secrets);
    return lines;
}

// A finished run as the state file keeps it under "last_runs".
struct BackupRunRecord {
    std::string kind;
    std::string started_at;
    std::string finished_at;
    int exit_code = 0;
    bool ok = false;
    // Only the file name, not the path. finish_backup_job reads this key back from each recorded
    // run to keep its log from being pruned.
    std::string log;
    // Already masked when the record is built, so the state file never receives the raw lines.
    std::vector<std::string> tail;
};
PAGELARK_RECORD(BackupRunRecord, kind, started_at, finished_at, exit_code, ok, log, tail)

BackupJobState job_state_unlocked(const BackupJobRegistry& registry, const fs::path& backups, std::string_view database_url) {
    if (!registry.jobs.empty()) {
        // Looking at the first entry is enough, because both starters refuse to register a job
        // while another is active.
        const auto& [kind, job] = *registry.jobs.begin();
        auto tail = masked_tail(run_logs_dir(backups) / job.log_name, kStateTailLines, collect_secrets(database_url));
        return {true, kind, job.started_at, std::move(tail)};
    }
    // Lock files count only when no job is registered here. A script that outlived an earlier
    // server process thus still blocks new jobs for as long as its lock file is fresh.
    if (lock_file_fresh(backups / ".lock")) return {true, "unknown", std::nullopt, {}};
    if (lock_file_fresh(backups / ".lock-sync")) return {true, "sync", std::nullopt, {}};
    return {};
}

// The stamp of a run log name: what follows the kind and "-", before ".log".
std::string log_stamp(std::string_view name) {
    // "daily-20240102-030405.log" loses its four-character suffix, and the last 15 characters are
    // "20240102-030405". A shorter name is returned whole, so it still has a place in the sort.
    if (name.ends_with(".log")) name.remove_suffix(4);
    return name.size() >= 15 ? std::string(name.substr(name.size() - 15)) : std::string(name);
}

// A child ended by a signal is recorded as 128 + the signal, never as 0.
int exit_code_of(const platform::ExitStatus& s) {
    if (s.code) return *s.code;
    // A child killed by signal 9 is stored as 137, which finish_backup_job then records as not ok.
    if (s.signal) return 128 + *s.signal;
    // Neither a code nor a signal is known; -1 keeps the run from counting as a success.
    return -1;
}

// Holds its values by copy because the coroutine goes on using them after start_backup_script_job
// has returned.
struct ScriptJob {
    fs::path log_path;
    std::string python;
    fs::path script;
    std::vector<std::string> args;
    fs::path working_dir;
    std::string kind;
    std::string started_at;
    std::string log_name;
    fs::path backups;
};

// Opens without O_CREAT, since run_backup_script_job has already created the log, and appends so
// that anything written before stays. If the log cannot be opened the message is dropped, but the
// run is still recorded with exit code -1.
void append_start_failure(const fs::path& log_path, std::string_view error) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::string line = "\n[admin-backup] 启动失败: " + std::string(error) + "\n";
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

// Takes the registry mutex itself, so it must not be called by code that already holds it.
bool shutting_down(AppState& state) {
    std::lock_guard lock(state.server_backup->jobs.mutex);
    return state.server_backup->jobs.shutting_down;
}

// Opens the log, starts the child with both output streams on it, waits for the exit and then
// records the run. The parameters are taken by value so that they live in the coroutine frame
// across each suspension.
Task<void> run_backup_script_job(std::shared_ptr<AppState> state, ScriptJob job) {
    // Stays -1 when the log cannot be opened or the child does not start, so those runs are
    // recorded as failed.
    int exit_code = -1;
    int out = ::open(job.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        // A duplicate shares the file offset with the original, so stdout and stderr follow each
        // other in the log instead of overwriting one another.
        int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
        platform::ChildSpec launch;
        launch.program = job.python;
        launch.args.push_back(job.script.string());
        launch.args.insert(launch.args.end(), job.args.begin(), job.args.end());
        launch.working_dir = job.working_dir;
        // read_log_tail returns nothing for text that is not valid UTF-8, so the script's output
        // has to be in that encoding whatever the locale.
        launch.extra_env = {{"PYTHONIOENCODING", "utf-8"}};
        launch.stdout_fd = out;
        launch.stderr_fd = err >= 0 ? err : -1;
        // A script must be able to outlive a crash of the server (a restore half-way).
        launch.die_with_parent = false;
        std::shared_ptr<platform::ChildProcess> child;
        std::optional<std::string> failure;
        auto started = platform::ChildProcess::start(launch);
        if (auto* e = std::get_if<std::string>(&started)) {
            failure = *e;
        } else {
            child = std::get<std::shared_ptr<platform::ChildProcess>>(started);
            {
                // The child is entered before resume_unjobbed is called, so shutdown_backup_jobs
                // can find it from that moment on. The inner block releases the mutex before the
                // long wait.
                std::lock_guard lock(state->server_backup->jobs.mutex);
                state->server_backup->jobs.children[job.kind] = child;
            }
            failure = child->resume_unjobbed();
        }
        ::close(out);
        if (err >= 0) ::close(err);
        // Covers both a failed start and a failed resume; in neither case is there an exit to wait
        // for.
        if (failure) {
            append_start_failure(job.log_path, *failure);
        } else {
            platform::ChildExit exit(child);
            exit_code = exit_code_of(co_await exit.wait(state->runtime));
        }
        // Locked only after the wait, so the mutex is never held across a suspension. The
        // enclosing block ends before shutting_down locks the same mutex again.
        std::lock_guard lock(state->server_backup->jobs.mutex);
        state->server_backup->jobs.children.erase(job.kind);
    }
    // An orderly shutdown killed the child: no record for it.
    if (shutting_down(*state)) {
        // The kind also stays registered, as finish_backup_job is not reached; new starts are
        // refused by then anyway. A restore that ends after the shutdown began goes this way too.
        logger().warn("backup job {} ended by the shutdown; no record written", job.kind);
        co_return;
    }
    // Reading the log and rewriting the state file are blocking work, so they run through
    // runtime.blocking. The captured shared_ptr keeps the state alive until they are done.
    auto finish = [state, job, exit_code] {
        finish_backup_job(*state, job.backups, job.kind, job.started_at, job.log_name, exit_code);
    };
    co_await state->runtime.blocking(std::move(finish));
}

// The verify counterpart of run_backup_script_job: no child process, and no check for a shutdown
// before the record is written.
Task<void> track_backup_job(std::shared_ptr<AppState> state, bool deep, std::string started_at, std::string log_name) {
    fs::path backups = backups_dir(state->config.paths->data_dir);
    auto databases = backup_database_names(state->config.db->database_url);
    fs::path log_path = run_logs_dir(backups) / log_name;
    // Kept when the verification throws, so the exception is recorded as a failed run and the job
    // is still unregistered below.
    int exit_code = 1;
    try {
        auto work = [backups, databases, log_path, deep] {
            return verify_server_backups(backups, databases, log_path, deep);
        };
        exit_code = co_await state->runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        logger().error("verify job failed: {}", e.what());
    }
    auto finish = [state, backups, started_at, log_name, exit_code] {
        finish_backup_job(*state, backups, "verify", started_at, log_name, exit_code);
    };
    co_await state->runtime.blocking(std::move(finish));
}

}  // namespace

fs::path run_logs_dir(const fs::path& backups) { return backups / "run-logs"; }

bool lock_file_fresh(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto age = std::chrono::system_clock::now() - mtime;
    // A modification time in the future gives a negative age and counts as stale, as does an age
    // of exactly 1800 seconds. A lock left by a dead script therefore stops blocking after half an
    // hour.
    return age >= std::chrono::seconds(0) && age < std::chrono::seconds(1800);
}

// For callers that do not hold the registry mutex; it is not recursive, so a holder must use the
// overload that takes its lock.
BackupJobState read_backup_job_state(BackupJobRegistry& registry, const fs::path& backups, std::string_view database_url) {
    std::unique_lock lock(registry.mutex);
    return read_backup_job_state(registry, backups, lock, database_url);
}

// `held` only documents that the caller has the lock; it is not checked. The log tail is read from
// disk while the mutex is held.
BackupJobState read_backup_job_state(const BackupJobRegistry& registry, const fs::path& backups,
                              const std::unique_lock<std::mutex>& held, std::string_view database_url) {
    (void)held;
    return job_state_unlocked(registry, backups, database_url);
}

void register_backup_job(BackupJobRegistry& registry, const std::unique_lock<std::mutex>& held, std::string kind,
                         std::string started_at, std::string log_name) {
    (void)held;
    // Would replace an entry of the same kind, so the caller must have found no active job under
    // this same lock.
    registry.jobs[std::move(kind)] = RegisteredJob{std::move(started_at), std::move(log_name)};
}

// Locks the mutex itself and does nothing when the kind is not registered.
void unregister_backup_job(BackupJobRegistry& registry, std::string_view kind) {
    std::lock_guard lock(registry.mutex);
    registry.jobs.erase(std::string(kind));
}

std::vector<std::string> read_log_tail(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::uintmax_t>(in.tellg());
    // A 3 MiB log is read from offset 2 MiB; one of up to 1 MiB is read from the start.
    std::uintmax_t from = size > kTailReadBytes ? size - kTailReadBytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Fewer bytes may arrive than the size promised, and the zero padding must not end up in the
    // tail.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A cut inside a character: drop its continuation bytes.
    if (from > 0) {
        // A UTF-8 character has at most three continuation bytes, so skipping up to three reaches
        // the next character start.
        std::size_t skip = 0;
        while (skip < text.size() && skip < 3 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
        text.erase(0, skip);
    }
    // A single invalid sequence in the part read empties the whole tail.
    if (!utf8::is_valid(text)) return {};
    // Trimming first keeps the newline that ends the log from adding an empty last line.
    auto lines = utf8::split(utf8::trim(text), '\n');
    std::vector<std::string> pieces;
    // With 100 lines and n = 12 it starts at index 88. The comparison avoids an unsigned
    // wrap-around when there are fewer than n lines.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        while (line.ends_with('\r')) line.remove_suffix(1);
        pieces.emplace_back(line);
    }
    return pieces;
}

std::string mask_secrets(std::string line, std::string_view database_url) {
    return mask_with(std::move(line), collect_secrets(database_url));
}

// Returns the stored runs with this kind's entry replaced and the other kinds kept; nothing is
// written. A state without a usable last_runs object starts from an empty one.
PyValue build_last_runs(const fs::path& backups, std::string_view kind, PyValue record) {
    PyValue state = read_backup_state(backups);
    PyValue runs = PyValue::object();
    if (const PyValue* lr = state.is_obj() ? state.find("last_runs") : nullptr; lr && lr->is_obj()) runs = *lr;
    runs.set(kind, std::move(record));
    return runs;
}

void prune_run_logs(const fs::path& run_logs, const std::vector<std::string>& protected_names) {
    std::error_code ec;
    fs::directory_iterator it(run_logs, ec);
    if (ec) return;
    std::vector<std::string> names;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".log") names.push_back(it->path().filename().string());
    }
    // Also guarantees that the subtraction for `excess` below cannot wrap.
    if (names.size() <= kKeptRunLogs) return;
    // Oldest first by the stamp, whatever the kind.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        auto sa = log_stamp(a), sb = log_stamp(b);
        // Logs with equal stamps fall back to the full name, which keeps the order fixed.
        return sa != sb ? sa < sb : a < b;
    });
    std::size_t excess = names.size() - kKeptRunLogs;
    for (const auto& name : names) {
        if (excess == 0) break;
        // A protected log does not use up the excess. With 26 logs and the oldest one protected,
        // the second and third oldest are removed and 24 remain.
        if (std::find(protected_names.begin(), protected_names.end(), name) != protected_names.end()) continue;
        std::error_code rm;
        fs::remove(run_logs / name, rm);
        --excess;
    }
}

void finish_backup_job(AppState& state, const fs::path& backups, const std::string& kind,
                       const std::string& started_at, const std::string& log_name, int exit_code) {
    std::string finished_at = now_text_cst();
    auto tail = masked_tail(run_logs_dir(backups) / log_name, kRecordTailLines,
                            collect_secrets(state.config.db->database_url));
    BackupRunRecord record{kind, started_at, finished_at, exit_code, exit_code == 0, log_name, std::move(tail)};
    PyValue runs = build_last_runs(backups, kind, to_py(record));
    std::vector<std::string> keep;
    // Collected before `runs` is moved into the state update; afterwards the names would be gone.
    for (const auto& [k, r] : runs.as_obj())
        if (const PyValue* l = r.find("log"); l && l->is_str()) keep.push_back(l->as_str());
    // Written while the kind is still registered. Unregistering first would let a new job start
    // and finish between the read in build_last_runs and this write, and one of the two records
    // could be lost.
    update_backup_state(backups, {{"last_runs", std::move(runs)}});
    unregister_backup_job(state.server_backup->jobs, kind);
    {
        std::lock_guard lock(state.server_backup->jobs.mutex);
        // A new job may have registered since the line above; its log must survive the pruning
        // although last_runs does not name it yet.
        for (const auto& [k, job] : state.server_backup->jobs.jobs) keep.push_back(job.log_name);
    }
    prune_run_logs(run_logs_dir(backups), keep);
}

// ---------------------------------------------------------------- script jobs

fs::path resolve_backup_scripts_dir(const Process& state) {
    if (auto v = env_nonblank("PLK_BACKUP_SCRIPTS_DIR")) return fs::path(*v);
    return state.config.paths->repo_root / "backend" / "scripts";
}

bool backup_scripts_available(const Process& state) {
    std::error_code ec;
    // One script stands for the whole set; an error while looking counts as not available.
    return fs::is_regular_file(resolve_backup_scripts_dir(state) / "backup_core.py", ec);
}

AppError scripts_missing_error() { return bad_request("打包版环境没有 scripts/ 脚本，无法在此操作"); }

std::string resolve_backup_python(const Process& state) {
    // The configured interpreter wins without a check that it exists; then comes the virtual
    // environment in the repository, then the bare name.
    if (auto v = env_nonblank("PLK_BACKUP_PYTHON")) return *v;
    fs::path venv = state.config.paths->repo_root / "backend" / "venv" / "bin" / "python3";
    std::error_code ec;
    if (fs::is_regular_file(venv, ec)) return venv.string();
    return "python3";
}

OwnBound backup_job_bound() { return OwnBound{"one backup job at a time: the job registered refuses a second"}; }

// Checks, names and registers the job in one locked step, so two requests at once cannot both find
// the registry idle. The script runs in the task, so its outcome is found in last_runs and not in
// the return value.
std::string start_backup_script_job(std::shared_ptr<AppState> state, const DetachedWork::Starter& start,
                                    const std::string& kind, const std::string& script, std::vector<std::string> args) {
    fs::path backups = backups_dir(state->config.paths->data_dir);
    ScriptJob job;
    {
        std::unique_lock lock(state->server_backup->jobs.mutex);
        if (state->server_backup->jobs.shutting_down) throw conflict(kJobRunningMessage);
        // Uses the overload for a held lock; the other one would lock the same mutex twice.
        if (read_backup_job_state(state->server_backup->jobs, backups, lock, state->config.db->database_url).active)
            throw conflict(kJobRunningMessage);
        fs::path scripts = resolve_backup_scripts_dir(*state);
        // Done before the registration, so that an exception here leaves no registered job behind
        // with no task to end it.
        create_private_dirs(run_logs_dir(backups));
        job.started_at = now_text_cst();
        job.log_name = kind + "-" + now_file_stamp() + ".log";
        register_backup_job(state->server_backup->jobs, lock, kind, job.started_at, job.log_name);
        job.script = scripts / script;
        // Scripts in "/srv/backend/scripts" run from "/srv/backend". A relative path of one part,
        // or the root itself, has no distinct parent and is used directly.
        job.working_dir = scripts.has_parent_path() && scripts.parent_path() != scripts ? scripts.parent_path() : scripts;
    }
    job.python = resolve_backup_python(*state);
    job.args = std::move(args);
    job.kind = kind;
    job.backups = backups;
    job.log_path = run_logs_dir(backups) / job.log_name;
    // Copied now because `job` is moved into the coroutine on the next line.
    std::string started_at = job.started_at;
    start(run_backup_script_job(state, std::move(job)));
    return started_at;
}

// Passes the same gate as the script jobs, so a verification and a script job exclude each other.
std::string start_backup_verify_job(std::shared_ptr<AppState> state, const DetachedWork::Starter& start, bool deep) {
    fs::path backups = backups_dir(state->config.paths->data_dir);
    std::string started_at, log_name;
    {
        std::unique_lock lock(state->server_backup->jobs.mutex);
        if (state->server_backup->jobs.shutting_down) throw conflict(kJobRunningMessage);
        if (read_backup_job_state(state->server_backup->jobs, backups, lock, state->config.db->database_url).active)
            throw conflict(kJobRunningMessage);
        create_private_dirs(run_logs_dir(backups));
        started_at = now_text_cst();
        log_name = "verify-" + now_file_stamp() + ".log";
        register_backup_job(state->server_backup->jobs, lock, "verify", started_at, log_name);
    }
    start(track_backup_job(state, deep, started_at, log_name));
    return started_at;
}

void shutdown_backup_jobs(AppState& state) {
    std::lock_guard lock(state.server_backup->jobs.mutex);
    // Set under the mutex the starters hold for their check, so no job can be registered after
    // this. The tasks read it to decide whether a run is recorded.
    state.server_backup->jobs.shutting_down = true;
    // Holds script children only; a verify job has none and is not stopped here.
    for (auto& [kind, child] : state.server_backup->jobs.children) {
        if (kind == "restore") {
            // Killing a restore half-way would leave the data half restored.
            logger().warn("a restore is running (pid {}); it is left to finish on its own", child->pid());
            continue;
        }
        logger().info("stopping backup job {} (pid {}) for the shutdown", kind, child->pid());
        child->kill_group();
    }
}

}  // namespace pagelark::services::server_backup
