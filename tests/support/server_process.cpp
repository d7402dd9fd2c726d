/*
 * Starts the server binary as a child process, learns from its output which port it bound, and
 * ends it again. TestServer::start() builds the environment, can put a relay in front of the
 * database, launches a ServerProcess and blocks until the listening line shows up. The exit status
 * is collected once and kept in status_, so that later signals and waits leave a pid alone that
 * the system may have given to another process. On teardown the server goes before the relay it
 * connects through, and the folder goes last.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "db/note_write_check.hpp"
#include "support/mysql_relay.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::string& cwd,
                             const std::map<std::string, std::string>& env, std::optional<std::uint64_t> open_files) {
    char out_tmpl[] = "/tmp/plk-proc-out-XXXXXX";
    char err_tmpl[] = "/tmp/plk-proc-err-XXXXXX";
    int out_fd = ::mkstemp(out_tmpl);
    int err_fd = ::mkstemp(err_tmpl);
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // The sanitizers' own settings reach the server as they reach the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && !env.contains(name))
            env_strings.push_back(std::string(name) + "=" + value);
    // envp points into the strings of env_strings, so nothing may be added to that vector from
    // here on.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (open_files) {
            // Set in the child after the fork, so the test's own limit stays as it is. Status 125
            // marks a failure here, apart from 126 for the folder and 127 for execve.
            const rlimit lim{static_cast<rlim_t>(*open_files), static_cast<rlim_t>(*open_files)};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
        }
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
}

ServerProcess::~ServerProcess() {
    // The child is killed and reaped before its output is read below, so the search for refusals
    // sees all it wrote; the files are unlinked only after that.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // A statement that wrote note rows outside a write of notes fails the
    // test that ran the server, even when the server swallowed the refusal.
    for (const auto& text : {out(), err()})
        if (auto at = text.find(db::kNoteWriteRefusal); at != std::string::npos)
            ADD_FAILURE() << "the server refused: " << text.substr(at, 400);
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // WNOHANG gives 0 while the child still runs. The deadline is checked after this call, so
        // a zero timeout still looks once.
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        // This also reaps a child that has exited, ending the wait early; its status stays in
        // status_ for a later wait().
        if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::chrono::milliseconds ServerProcess::start_wait() {
    double scale = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    scale = 3;
#endif
    double load[1] = {0};
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    // Load per core stretches the wait between one and four times: a load of 12 on 4 cores gives
    // 3, so 90 s. If the load can't be read, the scale stays as it was.
    if (::getloadavg(load, 1) == 1) scale *= std::clamp(load[0] / static_cast<double>(cores), 1.0, 4.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(30'000 * scale));
}

std::optional<std::uint16_t> ServerProcess::wait_for_port(std::chrono::milliseconds timeout) {
    static constexpr std::string_view kLine = "Backend listening on http://";
    if (!wait_for_output(std::string(kLine), timeout)) return std::nullopt;
    // The line is written whole; its end may still be on its way.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The timeout starts anew for the rest of the line, so the whole call may take up to about
    // twice the time given.
    for (;;) {
        std::string text = out();
        auto at = text.find(kLine);
        auto end = text.find('\n', at);
        if (end != std::string::npos) {
            auto colon = text.rfind(':', end);
            int port = std::atoi(text.c_str() + colon + 1);
            // atoi gives 0 for text that is no number, which this check turns into no port.
            if (port <= 0 || port > 65535) return std::nullopt;
            return static_cast<std::uint16_t>(port);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ServerProcess::out() const { return slurp(out_path_); }
std::string ServerProcess::err() const { return slurp(err_path_); }

long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::map<std::string, std::string> server_env(const std::filesystem::path& root, const std::string& database_url,
                                              const std::string& secret_key,
                                              std::optional<std::filesystem::path> data_dir) {
    // The child gets only these variables, not the test's own. PORT 0 lets the system choose,
    // which is why start() reads the port from the output.
    return {{"PATH", "/usr/bin:/bin"},
            {"REPO_ROOT", root.string()},
            {"NO_COLOR", "1"},
            {"DATABASE_URL", database_url},
            {"SECRET_KEY", secret_key},
            {"HOST", "127.0.0.1"},
            {"PORT", "0"},
            {"PLK_DATA_DIR", data_dir.value_or(root / "data").string()}};
}

TestServer::TestServer(std::string_view name) {
    static std::atomic<int> made{0};
    // The pid separates test processes and the counter separates servers within one, as in
    // plk-db-connections-4242-1.
    root_ = std::filesystem::temp_directory_path() /
            ("plk-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(root_ / "data");
}

TestServer::~TestServer() {
    stop();
    // stop() may time out; destroying the ServerProcess then kills what is left. The relay has to
    // outlast it, as the server's database connections run through it.
    process_.reset();
    relay_.reset();
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which would end the program
    // in a destructor.
    std::filesystem::remove_all(root_, ec);
}

::testing::AssertionResult TestServer::start(TestServerOptions o) {
    std::string url = o.database_url.empty() ? test_db().url() : o.database_url;
    if (o.through_relay) {
        relay_ = std::make_unique<MysqlRelay>(url);
        if (o.relay_set_up) o.relay_set_up(*relay_);
        // From here the server knows only the relay's address, while the relay holds the real one.
        url = relay_->url();
    }
    auto env = server_env(root_, url, o.secret_key);
    // Applied last, so a test's setting replaces a default of the same name.
    for (auto& [name, value] : o.settings) env[name] = value;
    stop_within_ = o.stop_within;
    process_ = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root_.string(), env, o.open_files);
    auto port = process_->wait_for_port();
    if (!port) return ::testing::AssertionFailure() << "the server did not listen\n" << process_->err();
    port_ = *port;
    return ::testing::AssertionSuccess();
}

void TestServer::stop() {
    // Does nothing before start(). process_ is kept, so its output can still be read, and a second
    // stop() just returns the stored status.
    if (process_) process_->stop(stop_within_);
}

}  // namespace pagelark::test
