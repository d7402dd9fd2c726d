#include "support/private_mariadb.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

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

void signal_server(const fs::path& dir, int signal) {
    std::ifstream in(dir / "mariadbd.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(pid, signal) != 0)
        throw std::runtime_error("no database process to signal in " + dir.string());
}

}  // namespace

void PrivateMariaDb::pause() { signal_server(dir_, SIGSTOP); }

void PrivateMariaDb::resume() { signal_server(dir_, SIGCONT); }

void PrivateMariaDb::start() {
    run("MARIADB_FAST=1 bash '" + script() + "' start '" + dir_.string() + "' " + std::to_string(port()));
}

}  // namespace pagelark::test
