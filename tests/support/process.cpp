/*
 * Runs a binary as a child process with its output captured in temporary files, and finds unused
 * loopback ports. wait() polls for the exit and keeps the result in status_, which later waits,
 * signal() and the destructor check before they touch the pid. Output is read afresh from the
 * files on each call, so it is available both while the child runs and after it exits.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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
                             const std::map<std::string, std::string>& env) {
    char out_tmpl[] = "/tmp/plk-proc-out-XXXXXX";
    char err_tmpl[] = "/tmp/plk-proc-err-XXXXXX";
    int out_fd = ::mkstemp(out_tmpl);
    int err_fd = ::mkstemp(err_tmpl);
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete, since a push_back that reallocates
    // would leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // Status 126 means the folder could not be entered, 127 that execve failed; _exit skips
        // the exit handlers and stream buffers inherited from the parent.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
}

ServerProcess::~ServerProcess() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process within reach.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal becomes 128 plus its number, so SIGKILL (9) reads as 137.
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
        // The child may write the text between the read above and its exit, so the file is read
        // once more after it is gone.
        if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ServerProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ServerProcess::out() const { return slurp(out_path_); }
std::string ServerProcess::err() const { return slurp(err_path_); }

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then tells which port it took.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace pagelark::test
