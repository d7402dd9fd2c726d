// Start-up and shutdown of the real binary: fatal lines, exit codes, banner.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real server binary as a child process and judges it from outside, by its exit status,
// its two output streams and, once it listens, an HTTP answer. Each test starts from the same
// small environment, adds its own settings and hands the result to a process rooted in a directory
// of its own. The refusal tests wait for the process to end by itself and then read stderr. The
// serving test waits for a port first, and ends the process with a signal.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side out of each other's
        // directories; clearing it first drops what a killed run with the same id left behind.
        root_ = fs::temp_directory_path() / ("plk-startup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Holds neither DATABASE_URL nor SECRET_KEY, so a test that sets nothing more meets the
    // missing-setting refusals.
    std::map<std::string, std::string> base_env() const {
        return {{"PATH", "/usr/bin:/bin"}, {"REPO_ROOT", root_.string()}, {"NO_COLOR", "1"}};
    }

    fs::path root_;
};

struct FatalCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* stderr_prefix;
};

TEST_F(Startup, FatalConfigurationStopsWithOneLineAndStatusOne) {
    // The case with both settings missing pins the order of the checks: the URL is reported before
    // the key.
    const FatalCase cases[] = {
        {"no database url", {{"SECRET_KEY", "k"}}, "[FATAL] DATABASE_URL 未配置：请在项目根目录 .env 中设置 MySQL 连接串，例如\n"},
        {"no secret key", {{"DATABASE_URL", "mysql://u@127.0.0.1/x"}}, "[FATAL] SECRET_KEY 未配置"},
        {"both missing reports the url", {}, "[FATAL] DATABASE_URL 未配置"},
        {"sqlite url", {{"DATABASE_URL", "sqlite:///a.db"}, {"SECRET_KEY", "k"}}, "[FATAL] pagelark_backend 当前面向 MySQL"},
        {"upper-case scheme", {{"DATABASE_URL", "MYSQL://h/x"}, {"SECRET_KEY", "k"}}, "[FATAL] 不支持的 DATABASE_URL 协议: MYSQL://h/x"},
        {"supervision without fallback url",
         {{"DATABASE_URL", "mysql://u@127.0.0.1:1/x"}, {"SECRET_KEY", "k"}, {"PYTHON_SUPERVISE", "1"}},
         "[FATAL] PYTHON_SUPERVISE=1 需要 PYTHON_FALLBACK_URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = base_env();
        // insert keeps a key that is already there, so a case can add settings but not replace
        // PATH, REPO_ROOT or NO_COLOR.
        env.insert(c.env.begin(), c.env.end());
        ServerProcess p(PAGELARK_SERVER_BINARY, root_.string(), env);
        auto status = p.wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        auto err = p.err();
        EXPECT_EQ(err.rfind(c.stderr_prefix, 0), 0u) << err;
        // The missing-URL message spans two lines, the second holding the example, so both cases
        // whose prefix names it expect 2 newlines; the others expect exactly 1.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), std::string_view(c.stderr_prefix).find("DATABASE_URL 未配置") != std::string_view::npos ? 2 : 1)
            << err;
    }
}

TEST_F(Startup, UnknownTlsModeIsRefusedBeforeConnecting) {
    auto env = base_env();
    env["DATABASE_URL"] = "mysql://u@127.0.0.1:1/x";
    env["SECRET_KEY"] = "k";
    env["DB_SSL_MODE"] = "sometimes";
    ServerProcess p(PAGELARK_SERVER_BINARY, root_.string(), env);
    // The wait gives an optional: on a timeout it is empty, which never equals 1, so a server that
    // hangs fails here too.
    ASSERT_EQ(p.wait(20s), 1);
    EXPECT_NE(p.err().find("sometimes"), std::string::npos) << p.err();
}

TEST_F(Startup, UnreachableDatabaseStopsAfterTheWait) {
    ReservedPort no_database;
    auto env = base_env();
    env["DATABASE_URL"] = "mysql://root@127.0.0.1:" + std::to_string(no_database.port()) + "/x";
    env["SECRET_KEY"] = "k";
    env["DB_CONNECT_WAIT_SECS"] = "1";
    ServerProcess p(PAGELARK_SERVER_BINARY, root_.string(), env);
    auto status = p.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p.err().rfind("[FATAL] ", 0), 0u) << p.err();
    // The URL above carries the user as "root@", so finding that text would mean the URL leaked
    // into the message.
    EXPECT_EQ(p.err().find("root@"), std::string::npos) << "connection details stay out of the message";
}

TEST_F(Startup, PortInUseIsFatal) {
    PAGELARK_REQUIRE_TEST_DB();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port, read back below. The socket stays
    // open until the server has ended, which keeps the port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    auto env = base_env();
    env["DATABASE_URL"] = test_db().url();
    env["SECRET_KEY"] = "k";
    env["HOST"] = "127.0.0.1";
    env["PORT"] = std::to_string(port);
    ServerProcess p(PAGELARK_SERVER_BINARY, root_.string(), env);
    auto status = p.wait(30s);
    ::close(fd);
    ASSERT_EQ(status, 1);
    auto expected = "[FATAL] 无法监听 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_EQ(p.err().rfind(expected, 0), 0u) << p.err();
}

TEST_F(Startup, ServesThenDrainsOnCtrlC) {
    PAGELARK_REQUIRE_TEST_DB();
    // Only the frontend gets a directory and an index page; the website gets none, so the banner
    // must show one ready=true and one ready=false.
    fs::create_directories(root_ / "frontend" / "dist");
    std::ofstream(root_ / "frontend" / "dist" / "index.html") << "<html></html>";
    auto env = base_env();
    env["DATABASE_URL"] = test_db().url();
    env["SECRET_KEY"] = "k";
    env["HOST"] = "127.0.0.1";
    // With port 0 the system chooses, and the listening line must name the port really bound.
    env["PORT"] = "0";
    ServerProcess p(PAGELARK_SERVER_BINARY, root_.string(), env);
    auto port = p.wait_for_port();
    ASSERT_TRUE(port) << p.out() << p.err();
    EXPECT_NE(p.out().find(" INFO pagelark_backend: Pagelark C++ Backend listening on http://127.0.0.1:" +
                           std::to_string(*port) + "\n"),
              std::string::npos)
        << p.out();

    auto out = p.out();
    EXPECT_NE(out.find(" INFO pagelark_backend: Pagelark C++ Backend starting...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Frontend dist : " + (root_ / "frontend" / "dist").string() + " (ready=true)"),
              std::string::npos);
    EXPECT_NE(out.find("  Website dir   : " + (root_ / "website").string() + " (ready=false)"), std::string::npos);
    EXPECT_NE(out.find("  Mode          : Standalone pure C++ (no Python fallback)"), std::string::npos);
    // The test never made this directory, so the server must have.
    EXPECT_TRUE(fs::is_directory(root_ / "backend" / "uploads"));

    {
        RawClient client(*port);
        client.send(raw_request("GET", "/api/no-such-route"));
        auto answer = client.read_response();
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, R"({"detail":"Not Found"})");
    }

    p.signal(SIGINT);
    // Status 0 shows the server ended by itself; death by SIGINT would read as 128 + 2 = 130.
    ASSERT_EQ(p.wait(40s), 0);
    EXPECT_NE(p.out().find("Shutdown signal received, draining connections..."), std::string::npos);
    EXPECT_TRUE(p.err().empty()) << p.err();
}

}  // namespace
}  // namespace pagelark::test
