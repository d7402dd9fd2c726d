// POSIX form of the kill-on-close job. The job is a guard process that holds
// the read end of a pipe from this server: it learns the process groups of
// the job through the pipe and kills them all when the pipe reaches its end,
// which happens when the server ends, however it ends. Each child also gets
// PR_SET_PDEATHSIG, and is held between fork and exec until its group has
// been registered with the guard.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace pagelark::platform {

namespace {

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The job's and the held child's channels are socket pairs, so a write to a
// peer that is gone fails with EPIPE instead of raising SIGPIPE.
bool send_all(int fd, const void* data, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Only async-signal-safe calls: this runs in a fork of a threaded process.
[[noreturn]] void guard_main(int rd) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // A Ctrl-C on the console reaches the guard too; it must outlive the server.
    ::sigaction(SIGINT, &ign, nullptr);
    ::sigaction(SIGTERM, &ign, nullptr);
    ::sigaction(SIGHUP, &ign, nullptr);
    ::sigaction(SIGQUIT, &ign, nullptr);
    ::sigaction(SIGPIPE, &ign, nullptr);
    // Hold nothing of the server's (sockets, other guards' pipes) but the pipe.
    if (rd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(rd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(rd + 1), ~0u, 0u);
    constexpr int kMax = 256;
    pid_t groups[kMax];
    int count = 0;
    for (;;) {
        std::int32_t v = 0;
        std::size_t got = 0;
        while (got < sizeof v) {
            ssize_t r = ::read(rd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
                ::_exit(0);
            }
            got += static_cast<std::size_t>(r);
        }
        if (v > 0) {
            if (count < kMax) groups[count++] = v;
        } else if (v < 0) {
            for (int i = 0; i < count; ++i) {
                if (groups[i] == -v) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
}

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir.push_back('.');
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::vector<std::string> child_environment(const ChildSpec& launch) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : launch.extra_env) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
        env.push_back(prefix + value);
    }
    return env;
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
    if (status.code) {
        auto code = static_cast<std::uint32_t>(*status.code);
        if (code & 0x80000000u) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%x", code);
            return std::string("exit code: 0x") + buf;
        }
        return "exit code: " + std::to_string(code);
    }
    if (status.signal) {
        const char* abbrev = ::sigabbrev_np(*status.signal);
        std::string out = "signal: " + std::to_string(*status.signal);
        if (abbrev) out += std::string(" (SIG") + abbrev + ")";
        return out;
    }
    return "exit status unknown";
}

// ---------------------------------------------------------------- job

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex mutex;
    std::optional<ExitStatus> exit;
    std::function<void(ExitStatus)> callback;
    std::weak_ptr<ChildJob> job;
    std::condition_variable ended;

    void reaped(ExitStatus status) {
        std::function<void(ExitStatus)> cb;
        std::shared_ptr<ChildJob> j;
        {
            std::lock_guard lock(mutex);
            exit = status;
            cb = std::move(callback);
            j = job.lock();
        }
        ended.notify_all();
        if (j) j->forget(pid);
        if (cb) cb(status);
    }
};


struct ChildJob::Impl {
    pid_t guard = -1;
    int guard_fd = -1;
    std::mutex mutex;
    std::set<pid_t> groups;
};

std::variant<std::shared_ptr<ChildJob>, std::string> ChildJob::create() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "CreateJobObjectW 失败: " + os_error(errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return "CreateJobObjectW 失败: " + os_error(err);
    }
    if (pid == 0) {
        ::close(fds[1]);
        guard_main(fds[0]);
    }
    ::close(fds[0]);
    std::shared_ptr<ChildJob> job(new ChildJob());
    job->impl_ = std::make_unique<Impl>();
    job->impl_->guard = pid;
    job->impl_->guard_fd = fds[1];
    // The guard is reaped once it ends (when the job goes away).
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return job;
}

ChildJob::~ChildJob() {
    if (impl_) {
        // The guard kills what is left in the job when it sees the end of the pipe.
        close_fd(impl_->guard_fd);
    }
}

void ChildJob::terminate() {
    std::lock_guard lock(impl_->mutex);
    for (pid_t g : impl_->groups) ::kill(-g, SIGKILL);
}

void ChildJob::forget(pid_t pgid) {
    std::lock_guard lock(impl_->mutex);
    // Leftovers of a dead child stay in the job until they end; only an
    // empty group is dropped, so its number can never name someone else's.
    if (::kill(-pgid, 0) == 0 || errno != ESRCH) return;
    if (impl_->groups.erase(pgid) == 0) return;
    std::int32_t v = -static_cast<std::int32_t>(pgid);
    send_all(impl_->guard_fd, &v, sizeof v);
}

std::optional<std::string> ChildJob::assign_and_resume(ChildProcess& child) {
    {
        std::lock_guard lock(impl_->mutex);
        std::int32_t v = static_cast<std::int32_t>(child.pid_);
        if (!send_all(impl_->guard_fd, &v, sizeof v)) return "AssignProcessToJobObject 失败: " + os_error(errno);
        impl_->groups.insert(child.pid_);
    }
    {
        std::lock_guard lock(child.state_->mutex);
        child.state_->job = weak_from_this();
        if (child.state_->exit) {
            // Gone before it ran: nothing of the group is left to hold.
            close_fd(child.go_fd_);
        }
    }
    return child.release();
}

std::optional<std::string> ChildProcess::release() {
    char go = 1;
    if (!send_all(go_fd_, &go, 1)) {
        int err = errno;
        close_fd(go_fd_);
        return "没有找到 pid " + std::to_string(pid_) + " 可恢复的线程: " + os_error(err);
    }
    close_fd(go_fd_);
    // The exec pipe closes on a successful exec, or carries the child's errno.
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        ssize_t r = ::read(exec_fd_, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close_fd(exec_fd_);
    if (got == sizeof err) return os_error(err);
    return std::nullopt;
}

std::optional<std::string> ChildProcess::resume_unjobbed() { return release(); }

// ---------------------------------------------------------------- child


std::variant<std::shared_ptr<ChildProcess>, std::string> ChildProcess::start(const ChildSpec& launch) {
    auto path = find_program(launch.program);
    if (!path) return os_error(ENOENT);

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> args;
    args.push_back(launch.program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = child_environment(launch);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string wd = launch.working_dir.string();

    int out[2] = {-1, -1}, err[2] = {-1, -1}, go[2] = {-1, -1}, ex[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out, err, go, ex}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 ||
        ::pipe2(ex, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return os_error(e);
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        close_all();
        return os_error(e);
    }
    const pid_t parent = ::getpid();
    const bool die_with_parent = launch.die_with_parent;
    const int out_target = launch.stdout_fd >= 0 ? launch.stdout_fd : out[1];
    const int err_target = launch.stderr_fd >= 0 ? launch.stderr_fd : err[1];
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        ::close(devnull);
        return os_error(e);
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        if (die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGINT, &dfl, nullptr);
        char b = 0;
        ssize_t r;
        do {
            r = ::read(go[0], &b, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) ::_exit(127);  // never put into the job
        ::dup2(devnull, 0);
        ::dup2(out_target, 1);
        ::dup2(err_target, 2);
        int e = 0;
        if (!wd.empty() && ::chdir(wd.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(path->c_str(), argv.data(), envp.data());
            e = errno;
        }
        write_all(ex[1], &e, sizeof e);
        ::_exit(127);
    }
    // Both sides set the group, so it exists whoever runs first.
    ::setpgid(pid, pid);
    ::close(devnull);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(go[0]);
    close_fd(ex[1]);

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->out_fd_ = out[0];
    child->err_fd_ = err[0];
    child->go_fd_ = go[1];
    child->exec_fd_ = ex[0];
    child->state_ = std::make_shared<State>();
    child->state_->pid = pid;
    auto state = child->state_;
    // waitpid blocks: it gets a thread of its own, never an I/O thread.
    std::thread([pid, state] {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        ExitStatus status;
        if (r == pid && WIFEXITED(st)) status.code = WEXITSTATUS(st);
        if (r == pid && WIFSIGNALED(st)) status.signal = WTERMSIG(st);
        state->reaped(status);
    }).detach();
    return child;
}

ChildProcess::~ChildProcess() {
    // A child that never ran its program is let go: it ends when its go pipe closes.
    close_fd(go_fd_);
    close_fd(exec_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

std::optional<ExitStatus> ChildProcess::try_exit() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit;
}

std::optional<ExitStatus> ChildProcess::wait_exit_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, limit, [&] { return state_->exit.has_value(); });
    return state_->exit;
}

void ChildProcess::on_exit(std::function<void(ExitStatus)> fn) {
    std::optional<ExitStatus> done;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->exit) {
            done = state_->exit;
        } else {
            state_->callback = std::move(fn);
            return;
        }
    }
    fn(*done);
}

void ChildProcess::kill_group() noexcept {
    std::lock_guard lock(state_->mutex);
    // After reaping, the group number may no longer be ours.
    if (!state_->exit) ::kill(-pid_, SIGKILL);
}

}  // namespace pagelark::platform
