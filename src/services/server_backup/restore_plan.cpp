/*
 * Works out what restoring a backup package would involve. plan_server_restore resolves the
 * requested name, runs plan_restore_chain on a blocking worker to verify the package and list its
 * chain, and then asks resolve_restore_database_target where the database would be written. That
 * step parses the database URL and probes docker through run_probe, under a time limit. Obstacles
 * are mostly collected as texts in the plan instead of being thrown, so a caller has to look at
 * problems even when a chain was found.
 */
#include "services/server_backup/restore_plan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "platform/child_process.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "services/server_backup/verify.hpp"
#include "state.hpp"

namespace pagelark::services::server_backup {

namespace {

// An absent key becomes a null value, so a package record that lacks a member still fills its
// place in the chain member.
PyValue member_or_null(const PyValue& obj, std::string_view key) {
    const PyValue* v = obj.find(key);
    return v ? *v : PyValue();
}

// Reads an optional sign and decimal digits; empty text, a lone sign or any other character gives
// none, so "+3307" is 3307 and "33a" is nothing.
std::optional<std::int64_t> parse_port(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t.front() == '+' || t.front() == '-') {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a digit 7 still fits INT64_MAX, while 8 trips the test.
        if (v > (INT64_MAX - d) / 10) return neg && v == INT64_MAX / 10 && d == 8 ? std::optional<std::int64_t>(INT64_MIN) : std::nullopt;
        v = v * 10 + d;
    }
    return neg ? -v : v;
}

}  // namespace

// Problems found by verification don't end the planning: the chain is still resolved and listed,
// so one call reports as much as it can. Only a missing package or a missing base returns early.
RestoreChainPlan plan_restore_chain(const fs::path& package, const fs::path& backups,
                                    const std::vector<std::string>& databases) {
    RestoreChainPlan plan;
    struct stat st {};
    // A failed stat, whatever its cause, and a directory both leave the outcome at its initial
    // Missing.
    if (::stat(package.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        plan.problems.push_back("备份不存在: " + package.string());
        return plan;
    }
    // Read once and shared by each verification and package description below.
    auto manifest = read_backup_manifest(backups);
    BackupVerifyResult verified = verify_backup_package(package, false, databases, manifest);
    plan.problems = std::move(verified.problems);
    plan.sha256 = std::move(verified.sha256);
    plan.sha_match = verified.sha_match;

    auto chain = PackageCatalog::load(backups, package).chain_of(package);
    if (!chain) {
        plan.problems.push_back(
            "选中的是增量包，但找不到它之前最近的全量包（weekly / 旧版 / 手动快照）作底座，无法恢复");
        plan.outcome = RestoreChainPlan::Outcome::NoBase;
        return plan;
    }
    // Runs from the base to the chosen package, so chain and members keep that order.
    for (const auto& p : *chain) {
        std::string name = file_name_text(p);
        plan.chain.push_back(name);
        // A damaged base would let the chosen package pass: every member is checked.
        bool damaged = false;
        // The chosen package was verified above; checking it again here would list its problems
        // twice.
        if (p.filename() != package.filename()) {
            for (const auto& problem : verify_backup_package(p, false, {}, manifest).problems) {
                plan.problems.push_back("恢复链成员 " + name + ": " + problem);
                damaged = true;
            }
        }
        PyValue info = read_backup_package_info(p, manifest);
        auto opened = ZipArchive::open(p);
        auto* zip = std::get_if<ZipArchive>(&opened);
        std::optional<std::string> failure;
        if (!zip) failure = std::get<std::string>(opened);
        std::int64_t files = 0;
        std::vector<std::string> sqls;
        if (zip) {
            for (std::uint64_t i = 0, n = zip->size(); i < n; ++i) {
                auto entry = zip->name(i);
                if (!entry) {
                    // One entry that can't be examined fails the whole member, since a partial
                    // listing would give a wrong file count.
                    failure = "Invalid argument";
                    break;
                }
                if (is_folder_entry(*entry)) continue;
                // Only entries inside a folder count as files: "uploads/a.png" adds one, a
                // top-level "main.sql" goes to sqls alone, and "db/main.sql" does both.
                if (entry->find('/') != std::string::npos) ++files;
                if (entry->ends_with(".sql")) sqls.push_back(*entry);
            }
        }
        if (failure) {
            // A base already reported as damaged gets no second message. Either way the member is
            // left out of members and total_files, though its name stays in chain.
            if (!damaged) plan.problems.push_back("恢复链成员打不开: " + name + "（" + *failure + "）");
            continue;
        }
        plan.members.push_back({name, member_or_null(info, "mode"), member_or_null(info, "label"),
                                member_or_null(info, "uploads_mode"), member_or_null(info, "created_at"), files,
                                member_or_null(info, "size_bytes"), std::move(sqls)});
        plan.total_files += files;
    }
    // Ready says that the chain was resolved, not that problems is empty.
    plan.outcome = RestoreChainPlan::Outcome::Ready;
    return plan;
}

HostPort parse_database_host_port(std::string_view url) {
    std::string_view rest = url;
    if (auto s = rest.find("://"); s != std::string_view::npos) {
        rest = rest.substr(s + 3);
        if (auto s2 = rest.find("://"); s2 != std::string_view::npos) rest = rest.substr(0, s2);
    }
    // Cut before looking for '@', so that one in the path or query can't be taken for the end of
    // the credentials. The search then runs from the right, which allows an '@' within the
    // password.
    rest = rest.substr(0, rest.find_first_of("/?"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    HostPort out;
    std::string_view port_text;
    bool has_port = false;
    // Brackets hold an IPv6 address, whose own colons must not be read as the port separator:
    // "[::1]:3307" gives "::1" and 3307.
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) {
            out.host = std::string(rest);
        } else {
            out.host = std::string(rest.substr(1, close - 1));
            if (close + 1 < rest.size() && rest[close + 1] == ':' && close + 2 < rest.size()) {
                port_text = rest.substr(close + 2);
                has_port = true;
            }
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(rest.substr(0, colon));
        port_text = rest.substr(colon + 1);
        has_port = true;
    } else {
        out.host = std::string(rest);
    }
    // Port text that doesn't parse, as in "db:", leaves the default 3306 in place.
    if (has_port)
        if (auto p = parse_port(port_text)) out.port = *p;
    if (out.host.empty()) out.host = "127.0.0.1";
    return out;
}

// Splits at the first '=', so "A=b=c" gives "A" and "b=c"; lines without '=' are dropped.
std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view line : utf8::split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

// One deadline covers both reading the output and waiting for the exit. A child that can't be
// started or runs too long comes back with finished false, so callers must test that before
// exit_code.
ProbeResult run_probe(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    ProbeResult result;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    platform::ChildSpec launch;
    launch.program = program;
    launch.args = args;
    launch.stderr_fd = devnull;
    auto started = platform::ChildProcess::start(launch);
    // The parent's copy is no longer needed once the start has been attempted, whether or not it
    // succeeded.
    if (devnull >= 0) ::close(devnull);
    auto* child = std::get_if<std::shared_ptr<platform::ChildProcess>>(&started);
    if (!child) return result;
    int out = (*child)->take_stdout();
    if ((*child)->resume_unjobbed()) {
        if (out >= 0) ::close(out);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&] {
        // Clamped at zero because a negative timeout would make poll wait without limit.
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, d.count()));
    };
    bool open = out >= 0;
    char buf[4096];
    while (open && left_ms() > 0) {
        pollfd p{out, POLLIN, 0};
        int r = ::poll(&p, 1, left_ms());
        // An interrupted poll goes round again with the time that is left, not with the full
        // limit.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
            break;
        }
        // Output beyond the cap is read and dropped, since a child facing a full pipe would block
        // and never exit. The size is tested before appending, so the text can pass 1 MiB by up to
        // 4095 bytes.
        if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<std::size_t>(n));
    }
    if (out >= 0) ::close(out);
    auto status = (*child)->wait_exit_for(std::chrono::milliseconds(left_ms()));
    if (!status) {
        (*child)->kill_group();
        return result;
    }
    result.finished = true;
    // A child ended by a signal is reported the way shells do: signal 9 becomes 137.
    result.exit_code = status->code ? *status->code : 128 + status->signal.value_or(0);
    return result;
}

// Takes databases by value because a coroutine may outlive its caller's argument. The first name
// becomes main, the rest others; both are filled in before any refusal, so a refused target still
// carries the names.
Task<DatabaseTarget> resolve_restore_database_target(AppState& state, std::vector<std::string> databases) {
    DatabaseTarget target;
    target.object.main = databases.empty() ? std::string() : databases.front();
    for (std::size_t i = 1; i < databases.size(); ++i) target.object.others.push_back(databases[i]);
    const std::string url = state.config.db->database_url;
    if (utf8::trim(url).empty()) {
        target.refusal = "没有 DATABASE_URL：请在 .env 或环境变量里配置 MySQL 连接串";
        co_return target;
    }
    HostPort hp = parse_database_host_port(url);
    const auto limit = state.server_backup->jobs.docker_limit;
    auto running_probe = [limit] {
        return run_probe("docker", {"inspect", "-f", "{{.State.Running}}", std::string(kDockerContainer)}, limit);
    };
    ProbeResult running = co_await state.runtime.blocking(std::move(running_probe));
    // A timeout, a failed docker command or any answer but "true" all mean a direct connection to
    // the URL's host.
    bool container = running.finished && running.exit_code == 0 && utf8::trim(utf8::lossy(running.output)) == "true";
    if (!container) {
        target.object.mode = "direct";
        target.object.host = hp.host;
        target.object.port = hp.port;
        // Engages the outer optional with an empty inner one: the member is present and null,
        // unlike a target whose container was never set.
        target.object.container.emplace();
        co_return target;
    }
    // The password is only tested for presence and never kept.
    bool have_password = false;
    // An unset, empty or non-UTF-8 variable falls through to asking the container for its
    // environment.
    if (const char* pw = std::getenv("MYSQL_ROOT_PASSWORD"); pw && *pw && utf8::is_valid(pw)) {
        have_password = true;
    } else {
        auto env_probe = [limit] {
            return run_probe("docker", {"inspect", std::string(kDockerContainer), "--format",
                                        "{{range .Config.Env}}{{println .}}{{end}}"}, limit);
        };
        ProbeResult env = co_await state.runtime.blocking(std::move(env_probe));
        if (env.finished && env.exit_code == 0) {
            for (const auto& [name, value] : parse_env_lines(utf8::lossy(env.output))) {
                if (name == "MYSQL_ROOT_PASSWORD") {
                    // The first line with this name decides; an empty value counts as no password.
                    have_password = !value.empty();
                    break;
                }
            }
        }
        std::fill(env.output.begin(), env.output.end(), '\0');
    }
    if (!have_password) {
        target.refusal = "拿不到 MySQL root 密码（MYSQL_ROOT_PASSWORD 未设置且 docker inspect 失败）";
        co_return target;
    }
    target.object.mode = "docker";
    target.object.host = hp.host;
    target.object.port = hp.port;
    target.object.container = std::optional<std::string>(kDockerContainer);
    co_return target;
}

// The name is resolved before anything else, so an invalid or unknown file throws and no plan is
// made.
Task<ServerRestorePlan> plan_server_restore(AppState& state, ServerRestoreIn request) {
    fs::path package = resolve_backup_file(state.config.paths->data_dir, request.file);
    fs::path backups = backups_dir(state.config.paths->data_dir);
    auto databases = backup_database_names(state.config.db->database_url);
    RestoreChainPlan chain;
    try {
        // Captures copies, so the work on the blocking runtime doesn't depend on this coroutine's
        // locals.
        auto work = [package, backups, databases] { return plan_restore_chain(package, backups, databases); };
        chain = co_await state.runtime.blocking(std::move(work));
    } catch (const std::exception& e) {
        throw io_error_to_internal(std::string("precheck task failed: ") + e.what());
    }
    using Outcome = RestoreChainPlan::Outcome;
    const bool ready = chain.outcome == Outcome::Ready;
    ServerRestorePlan plan;
    plan.file = file_name_text(package);
    // A package without its base still counts as found: it gets digests and problems, but chain
    // stays null and the database is not probed.
    plan.found = chain.outcome != Outcome::Missing;
    if (ready) {
        plan.chain = chain.chain;
        plan.members = std::move(chain.members);
    }
    std::vector<std::string>& problems = plan.problems;
    std::vector<std::string>& warnings = plan.warnings;
    problems = chain.problems;
    plan.scope = request.scope;
    plan.exact = request.exact;
    if (plan.found) {
        plan.sha256 = chain.sha256;
        plan.sha_match = chain.sha_match;
    }
    const bool db_scope = request.scope == "db" || request.scope == "all";
    if (ready) {
        plan.total_files = chain.total_files;
        DatabaseTarget target = co_await resolve_restore_database_target(state, databases);
        // A missing way into the database is a problem only when the scope includes it; for other
        // scopes the target is still shown.
        if (target.refusal && db_scope) problems.push_back(*target.refusal);
        plan.database = std::move(target.object);
        plan.data_dir = state.config.paths->data_dir.string();
        if (db_scope)
            warnings.push_back("数据库将被整库替换为备份时点的状态，之后新增的数据会丢失（还原前会自动打一份安全快照）");
        if (request.exact && chain.total_files == 0)
            warnings.push_back("--exact 需要「备份时存在的文件清单」，该备份里没有，本次不隔离多余文件");
        const char* snap = std::getenv("BACKUP_PRE_RESTORE_SNAPSHOT");
        // Only the exact value "0" turns the snapshot off; unset, empty or "false" leaves it on.
        plan.safety_snapshot = !(snap && std::string_view(snap) == "0");
    }
    // Checked for every outcome, and after the slow steps, so the answer is as recent as the plan.
    if (restore_in_progress_file_exists(backups)) problems.push_back("已有一份数据还原正在进行");
    co_return plan;
}

}  // namespace pagelark::services::server_backup
