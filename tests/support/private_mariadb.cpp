#include "support/private_mariadb.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;

std::string script() { return (fs::path(PAGELARK_SOURCE_DIR) / "scripts" / "mariadb.sh").string(); }

// Runs the command; what it printed, or a failure with it.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) throw std::runtime_error(command + " failed: " + out);
    return out;
}

}  // namespace

PrivateMariaDb::PrivateMariaDb()
    : dir_(fs::temp_directory_path() / ("plk-private-db-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xffffff))),
      reserved_(std::make_unique<ReservedPort>()) {
    fs::remove_all(dir_);
    start();
}

PrivateMariaDb::~PrivateMariaDb() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PrivateMariaDb::admin_url() const { return "mysql://root@127.0.0.1:" + std::to_string(port()) + "/"; }

std::string PrivateMariaDb::url(const std::string& database) const { return admin_url() + database; }

void PrivateMariaDb::stop() { run("bash '" + script() + "' stop '" + dir_.string() + "'"); }

namespace {

namespace fs = std::filesystem;

pid_t signal_server(const fs::path& dir, int signal) {
    std::ifstream in(dir / "mariadbd.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(pid, signal) != 0)
        throw std::runtime_error("no database process to signal in " + dir.string());
    return pid;
}

// The threads of `pid` not stopped by a signal (state T), dead ones aside.
std::size_t threads_not_stopped(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The state follows the command, which is in parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X') ++n;
    }
    return n;
}

}  // namespace

// A stop signal stops a process only once the thread it went to has run and
// stopped the others; until then they serve what comes, and a busy machine
// may not run that thread for tens of milliseconds. Back once all stopped.
void PrivateMariaDb::pause() {
    const pid_t pid = signal_server(dir_, SIGSTOP);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t running = 0;
    while ((running = threads_not_stopped(pid)) != 0) {
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error(std::to_string(running) + " threads of the database still ran 30 s after its stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t PrivateMariaDb::threads_running() const {
    std::ifstream in(dir_ / "mariadbd.pid");
    pid_t pid = 0;
    return in >> pid && pid > 0 ? threads_not_stopped(pid) : 0;
}

std::string PrivateMariaDb::describe() const {
    std::ifstream in(dir_ / "mariadbd.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return "no pid file in " + dir_.string() + "\n";
    std::string out = std::to_string(threads_not_stopped(pid)) + " threads of " + std::to_string(pid) + " not stopped\n";
    try {
        out += run("ps -o pid,ppid,pgid,sid,stat,args -p " + std::to_string(pid));
        out += run("ss -ltnpH 'sport = :" + std::to_string(port()) + "'");
    } catch (const std::exception& e) {
        out += e.what();
    }
    return out;
}

void PrivateMariaDb::resume() { signal_server(dir_, SIGCONT); }

void PrivateMariaDb::start() {
    run("MARIADB_FAST=1 bash '" + script() + "' start '" + dir_.string() + "' " + std::to_string(port()));
}

}  // namespace pagelark::test
