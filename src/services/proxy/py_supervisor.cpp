#include "services/proxy/py_supervisor.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <thread>

#include "config.hpp"
#include "core/decimal.hpp"
#include "core/detached_work.hpp"
#include "core/event.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "path_settings.hpp"
#include "platform/child_exit.hpp"
#include "platform/child_process.hpp"
#include "services/proxy/python_settings.hpp"

namespace pagelark::services {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kHistoryKeep = 100;
constexpr std::size_t kLogLineMax = 2048;
constexpr auto kProbeEvery = 500ms;
constexpr auto kProbeTimeout = 2s;
constexpr auto kBackoffMax = std::chrono::milliseconds(30'000);
constexpr auto kStopWait = 15s;
// Limits beyond this cannot be added to the clock; nobody waits a century.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

spdlog::logger& sup_log() { return log::get("pagelark_backend::services::py_supervisor"); }

Steady::time_point deadline_after(std::chrono::seconds limit) {
    return Steady::now() + std::min<std::chrono::seconds>(limit, kLongestWait);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length in bytes of the UTF-8 sequence at s[i], and its code point (valid input).
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

bool flag_on(std::string_view v) {
    v = utf8::trim(v);
    return v == "1" || utf8::iequals_ascii(v, "true");
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// ---------------------------------------------------------------- output pumps

void emit_line(std::uint64_t generation, const char* stream, std::string& line) {
    std::string text = utf8::lossy(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (!text.empty()) sup_log().info("[py #{} {}] {}", generation, stream, text);
    line.clear();
}

// Blocking reads: a thread of its own per pipe, ending with the pipe.
void pump_child_output(int fd, const char* stream, std::uint64_t generation) {
    std::thread([fd, stream, generation] {
        char buf[8192];
        std::string line;
        bool discarding = false;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                char c = buf[i];
                if (discarding) {
                    if (c == '\n') discarding = false;
                    continue;
                }
                line.push_back(c);
                if (c == '\n') {
                    emit_line(generation, stream, line);
                } else if (line.size() == kLogLineMax) {
                    emit_line(generation, stream, line);
                    discarding = true;
                }
            }
        }
        if (!line.empty()) emit_line(generation, stream, line);
        ::close(fd);
    }).detach();
}

// ---------------------------------------------------------------- child start and exit

struct Started {
    std::shared_ptr<platform::ChildProcess> child;
    std::string error;
};

// Blocking: fork, register with the job, let it run.
Started start_child(const PythonSupervisorHandle& h) {
    const auto& cfg = h.config();
    platform::ChildSpec launch{cfg.program, cfg.args, cfg.working_dir, cfg.extra_env};
    auto made = platform::ChildProcess::start(launch);
    if (auto* err = std::get_if<std::string>(&made)) return {nullptr, *err};
    auto child = std::get<std::shared_ptr<platform::ChildProcess>>(std::move(made));
    if (auto err = h.job()->assign_and_resume(*child)) {
        child->kill_group();
        child->wait_exit_for(2s);
        return {nullptr, *err};
    }
    return {std::move(child), {}};
}

struct Readiness {
    std::optional<Steady::duration> took;
    std::string reason;
};

Task<Readiness> wait_until_ready(Runtime& rt, PythonSupervisorHandle& h, platform::ChildProcess& child,
                                 platform::ChildExit& exit) {
    const auto& cfg = h.config();
    const auto t0 = Steady::now();
    const auto deadline = deadline_after(cfg.startup_timeout);
    for (;;) {
        if (h.stopping.load()) child.kill_group();
        if (auto st = child.try_exit()) {
            co_return Readiness{std::nullopt, "进程在就绪前已退出（" + platform::describe_exit(*st) + "）"};
        }
        bool ok = false;
        try {
            http::HttpRequest probe;
            probe.url = cfg.health_url;
            probe.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
            auto res = co_await h.client()->send(std::move(probe));
            ok = res.status >= 200 && res.status <= 299;
        } catch (const std::exception&) {
        }
        if (ok) co_return Readiness{Steady::now() - t0, {}};
        auto now = Steady::now();
        if (now >= deadline) {
            co_return Readiness{std::nullopt,
                                std::to_string(cfg.startup_timeout.count()) + "s 内没有通过 " + cfg.health_url};
        }
        // The next probe, or at once when the child ends meanwhile.
        co_await exit.ended().wait_for(rt, std::min<Steady::duration>(kProbeEvery, deadline - now));
    }
}

// The first second (or the whole delay when shorter) is never cut short.
Task<void> sleep_backoff(Runtime& rt, PythonSupervisorHandle& h, std::chrono::milliseconds delay) {
    auto first = std::min<std::chrono::milliseconds>(delay, 1000ms);
    co_await rt.sleep(first);
    if (delay > first) co_await h.wait_wake(rt, delay - first);
}

Task<void> run_python_supervisor(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> hp) {
    auto& h = *hp;
    auto& log = sup_log();
    const auto& cfg = h.config();
    std::chrono::milliseconds delay = 1000ms;
    std::uint64_t g = 0;
    while (!h.stopping.load()) {
        g = h.generation.fetch_add(1) + 1;
        publish_python_status(h, {PythonPhase::Starting, false, g, 0});
        const auto attempt_start = Steady::now();
        log.info("Python 回退 #{} 启动: {} {}", g, utf8::lossy(cfg.program), utf8::lossy(join_args(cfg.args)));

        auto job = [&h] { return start_child(h); };
        Started started = co_await rt.blocking(job);
        if (!started.child) {
            log.error("Python 回退 #{} 拉起失败: {}", g, started.error);
            delay = std::min(delay * 2, kBackoffMax);
            publish_python_status(h, {PythonPhase::Down, false, g, static_cast<std::uint64_t>(delay.count())});
            if (h.stopping.load()) break;
            co_await sleep_backoff(rt, h, delay);
            continue;
        }
        auto child = started.child;
        h.child_pid.store(static_cast<std::uint32_t>(child->pid()));
        pump_child_output(child->take_stdout(), "stdout", g);
        pump_child_output(child->take_stderr(), "stderr", g);

        platform::ChildExit exit(child);
        Readiness ready = co_await wait_until_ready(rt, h, *child, exit);
        if (ready.took) {
            log.info("Python 回退 #{} 就绪（pid {}，用时 {}）", g, child->pid(), format_duration(*ready.took));
            publish_python_status(h, {PythonPhase::Up, true, g, 0});
        } else {
            log.warn("Python 回退 #{} 未在限时内就绪: {}（进程仍在，继续观察，不重启）", g, ready.reason);
            publish_python_status(h, {PythonPhase::Up, false, g, 0});
        }

        // A stop that came while the child was being started finds it here.
        if (h.stopping.load()) child->kill_group();
        platform::ExitStatus st = co_await exit.wait(rt);
        h.child_pid.store(0);
        if (h.stopping.load()) break;

        auto ran = Steady::now() - attempt_start;
        if (ran < 60s) {
            delay = std::min(delay * 2, kBackoffMax);
        } else {
            delay = 1000ms;
        }
        log.warn("Python 回退 #{} 已退出（{}，运行 {}），{} 后重启", g, platform::describe_exit(st),
                 format_duration(ran), format_duration(delay));
        publish_python_status(h, {PythonPhase::Down, false, g, static_cast<std::uint64_t>(delay.count())});
        co_await sleep_backoff(rt, h, delay);
    }
    h.job()->terminate();
    h.child_pid.store(0);
    // Logged before Stopped is published: a stop waits for that status, and
    // the process may be gone right after it.
    log.info("Python 回退守护已停止");
    publish_python_status(h, {PythonPhase::Stopped, false, g, 0});
}

}  // namespace

// ---------------------------------------------------------------- handle

PythonSupervisorHandle::PythonSupervisorHandle(PythonSupervisorConfig config, std::shared_ptr<http::HttpClient> client,
                                               std::shared_ptr<platform::ChildJob> job)
    : config_(std::move(config)), client_(std::move(client)), job_(std::move(job)) {}

PythonSupervisorHandle::~PythonSupervisorHandle() = default;

PythonStatus PythonSupervisorHandle::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::pair<PythonStatus, std::uint64_t> PythonSupervisorHandle::status_and_version() const {
    std::lock_guard lock(mutex_);
    return {status_, version_};
}

std::vector<std::pair<std::chrono::system_clock::time_point, PythonStatus>> PythonSupervisorHandle::history() const {
    std::lock_guard lock(mutex_);
    return {history_.begin(), history_.end()};
}

Task<bool> PythonSupervisorHandle::wait_status_change(Runtime& rt, std::uint64_t seen, Steady::time_point deadline) {
    std::shared_ptr<Event> next;
    {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return true;
        next = changed_;
    }
    auto left = deadline - Steady::now();
    co_return co_await next->wait_for(rt, left > Steady::duration::zero() ? left : Steady::duration::zero());
}

void PythonSupervisorHandle::wake() { wake_.set(); }

Task<bool> PythonSupervisorHandle::wait_wake(Runtime& rt, Steady::duration d) {
    co_return co_await wake_.wait_for(rt, d);
}

void publish_python_status(PythonSupervisorHandle& h, PythonStatus status) {
    std::shared_ptr<Event> published;
    {
        std::lock_guard lock(h.mutex_);
        h.status_ = status;
        ++h.version_;
        h.history_.emplace_back(std::chrono::system_clock::now(), status);
        while (h.history_.size() > kHistoryKeep) h.history_.pop_front();
        published = std::exchange(h.changed_, std::make_shared<Event>());
    }
    published->set();
}

void wake_python_supervisor(PythonSupervisorHandle& h) { h.wake(); }

// ---------------------------------------------------------------- configuration

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    bool started = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < text.size() && text[i] == '\\') {
                ++n;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                cur.append(n / 2, '\\');
                if (n % 2 == 0) {
                    quoted = !quoted;
                } else {
                    cur.push_back('"');
                }
                started = true;
                ++i;
            } else {
                cur.append(n, '\\');
                started = true;
            }
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            started = true;
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = next_char(text, i, cp);
        if (is_unicode_space(cp) && !quoted) {
            if (started) {
                out.push_back(std::move(cur));
                cur.clear();
                started = false;
            }
        } else {
            cur.append(text.substr(i, len));
            started = true;
        }
        i += len;
    }
    if (started) out.push_back(std::move(cur));
    return out;
}

SupervisorDecision load_python_supervisor_config(const Config& config) {
    ProcessEnvironment env;
    return load_python_supervisor_config(config, env);
}

SupervisorDecision load_python_supervisor_config(const Config& config, const Environment& env) {
    bool on = false;
    if (auto v = env.get("PYTHON_SUPERVISE")) on = flag_on(*v);
    if (!config.python->python_fallback_url || config.python->python_fallback_url->empty()) {
        if (!on) return std::monostate{};
        return std::string(
            "PYTHON_SUPERVISE=1 需要 PYTHON_FALLBACK_URL：standalone 模式没有 Python 回退进程可守护");
    }
    if (!on) return std::monostate{};

    std::string base(utf8::trim(*config.python->python_fallback_url));
    while (!base.empty() && base.back() == '/') base.pop_back();

    auto parsed = boost::urls::parse_uri(base);
    if (!parsed) {
        return "PYTHON_FALLBACK_URL 无法解析（" + base + "）: " + parsed.error().message();
    }
    const auto& url = *parsed;
    std::string scheme = utf8::to_lower_ascii(std::string_view(url.scheme()));
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (!url.has_authority()) return "PYTHON_FALLBACK_URL 缺少主机名（" + base + "）";
    std::string host(url.encoded_host());
    if (host.empty()) {
        if (special) return "PYTHON_FALLBACK_URL 无法解析（" + base + "）: empty host";
        return "PYTHON_FALLBACK_URL 缺少主机名（" + base + "）";
    }
    if (special) host = utf8::to_lower_ascii(host);
    std::uint32_t port = 80;
    if (url.has_port() && !url.port().empty()) {
        port = url.port_number();
        if (port == 0 && url.port() != "0") return "PYTHON_FALLBACK_URL 无法解析（" + base + "）: invalid port number";
    } else if (scheme == "https" || scheme == "wss") {
        port = 443;
    } else if (scheme == "ftp") {
        port = 21;
    }

    PythonSupervisorConfig out;
    std::string cmd;
    if (auto v = env.get("PYTHON_CMD")) cmd = std::string(utf8::trim(*v));
    if (!cmd.empty()) {
        auto parts = split_command_line(cmd);
        if (parts.empty()) return std::string("PYTHON_CMD 为空命令：应形如 python.exe -m uvicorn app.main:app --port 8003");
        out.program = parts.front();
        out.args.assign(parts.begin() + 1, parts.end());
    } else {
        auto interpreter = config.paths->repo_root / "backend" / "venv" / "Scripts" / "python.exe";
        std::error_code ec;
        if (!std::filesystem::is_regular_file(interpreter, ec)) {
            return "PYTHON_SUPERVISE=1 但找不到 venv 解释器 " + interpreter.string() +
                   "；也可以用 PYTHON_CMD 指定完整的启动命令";
        }
        out.program = interpreter.string();
        out.args = {"-m", "uvicorn", "app.main:app", "--host", host, "--port", std::to_string(port)};
    }

    std::string cwd;
    if (auto v = env.get("PYTHON_CWD")) cwd = std::string(utf8::trim(*v));
    out.working_dir = cwd.empty() ? config.paths->repo_root / "backend" : std::filesystem::path(cwd);
    {
        std::error_code ec;
        if (!std::filesystem::is_directory(out.working_dir, ec)) {
            return "PYTHON_SUPERVISE=1 的工作目录不存在: " + out.working_dir.string() + "（可用 PYTHON_CWD 指定）";
        }
    }

    out.extra_env = {{"USER_CACHE_TTL_SECONDS", "0"}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    if (auto raw = env.get("PYTHON_ENV")) {
        std::string_view rest = *raw;
        for (;;) {
            auto comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            if (!utf8::trim(piece).empty()) {
                auto eq = piece.find('=');
                if (eq == std::string_view::npos) {
                    return "PYTHON_ENV 应为 KEY=VALUE,KEY=VALUE，无法解析: " + std::string(piece);
                }
                std::string name(utf8::trim(piece.substr(0, eq)));
                if (name.empty()) return "PYTHON_ENV 里有空的变量名: " + std::string(piece);
                std::string value(utf8::trim(piece.substr(eq + 1)));
                std::erase_if(out.extra_env, [&](const auto& kv) { return kv.first == name; });
                out.extra_env.emplace_back(std::move(name), std::move(value));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }

    if (auto v = env.get("PYTHON_STARTUP_TIMEOUT_SECS")) {
        auto n = parse_decimal_u64(utf8::trim(*v));
        if (!n) return "PYTHON_STARTUP_TIMEOUT_SECS 不是整数: " + *v;
        auto secs = std::max<std::uint64_t>(*n, 3);
        // std::chrono::seconds is signed; the wait itself is capped later.
        secs = std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count()));
        out.startup_timeout = std::chrono::seconds(static_cast<std::int64_t>(secs));
    }

    out.health_url = base + "/api/health";
    return out;
}

// ---------------------------------------------------------------- life cycle

std::shared_ptr<http::HttpClient> build_supervisor_http_client(Runtime& rt) {
    http::HttpClientOptions o;
    o.proxy = http::ProxyMode::None;
    o.connect_timeout = 3s;
    o.total_timeout = 2s;
    o.follow_redirects = false;
    return std::make_shared<http::HttpClient>(rt, o);
}

std::variant<std::shared_ptr<PythonSupervisorHandle>, std::string> create_kill_on_close_job(
    PythonSupervisorConfig config, std::shared_ptr<http::HttpClient> client) {
    auto made = platform::ChildJob::create();
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    auto job = std::get<std::shared_ptr<platform::ChildJob>>(std::move(made));
    auto handle = std::make_shared<PythonSupervisorHandle>(std::move(config), std::move(client), std::move(job));
    return handle;
}

void spawn_python_supervisor(const ServerJobKey& jobs, Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle) {
    if (!handle || handle->started.exchange(true)) return;
    rt.detached_work().start(jobs.job("python supervisor"), OwnBound{"one a handle: `started` above"},
                             run_python_supervisor(rt, std::move(handle)));
}

Task<bool> stop_python_supervisor(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle) {
    if (!handle) co_return true;
    auto& h = *handle;
    if (!h.started.load()) {
        publish_python_status(h, {PythonPhase::Stopped, false, h.generation.load(), 0});
        co_return true;
    }
    h.stopping.store(true);
    wake_python_supervisor(h);
    h.job()->terminate();
    const auto deadline = Steady::now() + kStopWait;
    auto [status, version] = h.status_and_version();
    while (status.phase != PythonPhase::Stopped) {
        bool changed = co_await h.wait_status_change(rt, version, deadline);
        std::tie(status, version) = h.status_and_version();
        if (!changed && status.phase != PythonPhase::Stopped) co_return false;
    }
    co_return true;
}

Task<void> shutdown_python_supervisor(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle) {
    if (!co_await stop_python_supervisor(rt, std::move(handle))) sup_log().warn("Python 回退守护 15s 内没有结束");
}

std::string_view python_not_ready_text(PythonNotReady reason) {
    switch (reason) {
        case PythonNotReady::Unhealthy: return "已启动但未通过健康检查";
        case PythonNotReady::TimedOut: return "启动超时";
        case PythonNotReady::Stopped: break;
    }
    return "守护已停止";
}

Task<std::optional<PythonNotReady>> wait_for_python_ready(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle) {
    auto& h = *handle;
    const auto deadline = deadline_after(h.config().startup_timeout);
    auto [status, version] = h.status_and_version();
    for (;;) {
        const bool time_left = Steady::now() < deadline;
        switch (status.phase) {
            case PythonPhase::Up:
                if (status.healthy) co_return std::nullopt;
                co_return PythonNotReady::Unhealthy;
            case PythonPhase::Starting:
                if (!time_left) co_return PythonNotReady::TimedOut;
                break;
            case PythonPhase::Down:
                if (!time_left) co_return PythonNotReady::TimedOut;
                wake_python_supervisor(h);
                break;
            case PythonPhase::Stopped:
                if (!h.started.load() || h.stopping.load()) co_return PythonNotReady::Stopped;
                if (!time_left) co_return PythonNotReady::TimedOut;
                break;
        }
        co_await h.wait_status_change(rt, version, deadline);
        std::tie(status, version) = h.status_and_version();
    }
}

std::string format_duration(std::chrono::nanoseconds d) {
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        if (ns < u.size && u.size != 1) continue;
        std::string out = std::to_string(ns / u.size);
        if (u.digits > 0) {
            std::string frac = std::to_string(ns % u.size);
            frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            if (!frac.empty()) out += "." + frac;
        }
        return out + u.name;
    }
    return "0ns";
}

}  // namespace pagelark::services
