// The first-account tool behind scripts/add-user.sh, run as a program
// against the test database.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/accounts/crypto.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

// `status` is the tool's exit code, or -1 if it did not exit by itself, such as when killed by a
// signal. `out` is its standard output alone.
struct Run {
    int status;
    std::string out;
};

// The tool with `password_line` on standard input, in an empty folder (no .env).
Run add_user(const std::string& username, const std::string& password_line) {
    namespace fs = std::filesystem;
    // A folder of its own for each run, so that the fixed names in, out and err never clash.
    auto dir = fs::temp_directory_path() / test_db().unique_name("plk-add-user");
    fs::create_directories(dir);
    auto tool = fs::path(PAGELARK_SERVER_BINARY).parent_path() / "pagelark-add-user";
    std::ofstream(dir / "in") << password_line;
    std::string cmd = "cd '" + dir.string() + "' && DATABASE_URL='" + test_db().url() + "' '" + tool.string() + "' '" +
                      username + "' < in > out 2> err";
    // system() gives a wait status and not the exit code, so it is unpacked below.
    int raw = std::system(cmd.c_str());
    std::stringstream out;
    out << std::ifstream(dir / "out").rdbuf();
    fs::remove_all(dir);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out.str()};
}

TEST(AddUser, CreatesAnAccountThatSignsInWithTheGivenPassword) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto name = db.unique_name("first");
    auto made = add_user(name, "correct horse\n");
    ASSERT_EQ(made.status, 0) << made.out;
    auto row = db.run(db.pool().fetch_one<std::tuple<std::int64_t, std::string, std::string>>(
        "SELECT id, nickname, password_hash FROM users WHERE username = ?", name));
    // Standard output holds the new id and a newline, nothing else, so a script can read it.
    EXPECT_EQ(made.out, std::to_string(std::get<0>(row)) + "\n");
    EXPECT_EQ(std::get<1>(row), name);
    // The line's newline is not part of the stored password.
    EXPECT_TRUE(services::verify_password_blocking("correct horse", std::get<2>(row)));

    // A taken name or a short password adds nothing.
    EXPECT_EQ(add_user(name, "another password\n").status, 1);
    // Seven characters are too few.
    EXPECT_EQ(add_user(db.unique_name("short"), "seven77\n").status, 1);
    EXPECT_EQ(add_user("", "correct horse\n").status, 1);
    // The name made for the short password was not kept, so its prefix finds it. The one row is
    // the first account.
    EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE username = ? OR username LIKE 'short%'", name)), 1);
}

}  // namespace
}  // namespace pagelark::test
