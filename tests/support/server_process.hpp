#pragma once
// Runs the server binary as a child process: ServerProcess for start-up and
// shutdown tests, TestServer for the tests that talk to a running one.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::test {

class ServerProcess {
public:
    // Starts `binary` in `cwd` with exactly `env` as its environment;
    // standard output and error go to files read by out()/err(). With
    // `open_files`, the child may open that many descriptors (its soft and
    // hard limit).
    ServerProcess(const std::string& binary, const std::string& cwd, const std::map<std::string, std::string>& env,
                  std::optional<std::uint64_t> open_files = std::nullopt);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits for the exit status (or the terminating signal as 128 + n); none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Waits until standard output contains `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the server's listening line and gives the port it names (the
    // one bound, also when PORT=0 left the choice to the system).
    std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds timeout);
    // The same within start_wait().
    std::optional<std::uint16_t> wait_for_port() { return wait_for_port(start_wait()); }

    // How long a start may take here: 30 s, three times that under the
    // sanitizers, and longer still while the machine has more runnable work
    // than cores. A server that exits ends the wait at once, so only a slow
    // start meets it.
    static std::chrono::milliseconds start_wait();
    void signal(int sig);
    // Asks the server to stop (SIGTERM) and waits for its exit status.
    std::optional<int> stop(std::chrono::milliseconds timeout) {
        signal(SIGTERM);
        return wait(timeout);
    }
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when unknown.
long peak_rss_kib(pid_t pid);

// The environment of a server under test in `root` (its checkout and working
// directory): the database, the signing key, loopback on a port the system
// chooses, and the data directory (`root`/data unless given).
std::map<std::string, std::string> server_env(const std::filesystem::path& root, const std::string& database_url,
                                              const std::string& secret_key,
                                              std::optional<std::filesystem::path> data_dir = std::nullopt);

class MysqlRelay;

struct TestServerOptions {
    // Settings on top of server_env's.
    std::map<std::string, std::string> settings{};
    // Reached through a MysqlRelay that the test drives (relay()).
    bool through_relay = false;
    // Empty: the test database.
    std::string database_url{};
    std::string secret_key = "k";
    std::optional<std::uint64_t> open_files{};
    std::chrono::milliseconds stop_within = std::chrono::seconds(30);
    // Set up the relay before the server starts (its first connections meet it so).
    std::function<void(MysqlRelay&)> relay_set_up{};
};

// The real binary for a test that talks to it, in a folder of its own (its
// checkout and working directory, with data/ in it):
//
//   TestServer server_{"db-connections"};  // the last member: it goes first
//   void SetUp() override {
//       PAGELARK_REQUIRE_TEST_DB();
//       ASSERT_TRUE(server_.start({.through_relay = true}));
//   }
//   ... RawClient c(server_.port()); server_.relay().cut_after_commit(true); ...
//
// When it goes, the server is stopped, then the relay, and the folder removed.
class TestServer {
public:
    // Makes the folder, named after `name`.
    explicit TestServer(std::string_view name);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts the server and waits for it to listen; a failure with its
    // error output when it does not.
    ::testing::AssertionResult start(TestServerOptions options = {});
    // Stops the server (before what it uses goes); its output stays readable.
    void stop();

    std::uint16_t port() const { return port_; }
    ServerProcess& process() const { return *process_; }
    MysqlRelay& relay() const { return *relay_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<MysqlRelay> relay_;
    std::unique_ptr<ServerProcess> process_;
    std::chrono::milliseconds stop_within_{};
    std::uint16_t port_ = 0;
};

}  // namespace pagelark::test
