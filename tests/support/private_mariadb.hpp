#pragma once
// A MariaDB server of a test's own, in a folder of its own (scripts/mariadb.sh),
// for the tests that stop and start the database under a running server.
// Its port stays reserved for its life, so a restart finds it free.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/ports.hpp"

namespace pagelark::test {

class PrivateMariaDb {
public:
    // Installs and starts it; throws std::runtime_error when it does not start.
    PrivateMariaDb();
    // Stops it and removes its folder.
    ~PrivateMariaDb();
    PrivateMariaDb(const PrivateMariaDb&) = delete;
    PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

    // mysql://root@127.0.0.1:PORT/ and the same with a database.
    std::string admin_url() const;
    std::string url(const std::string& database) const;
    std::uint16_t port() const { return reserved_->port(); }

    // A clean shutdown, back once the process is gone; start() brings it up
    // again on its data and port, back once it answers.
    void stop();
    void start();
    // Stops and resumes the server's process (SIGSTOP, SIGCONT): a database
    // that hangs, its connections open. pause() is back once every thread
    // of it has stopped.
    void pause();
    void resume();
    // How many of its process's threads are not stopped.
    std::size_t threads_running() const;
    // Its threads not stopped, its process and who listens on its port, for failure messages.
    std::string describe() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<ReservedPort> reserved_;
};

}  // namespace pagelark::test
