#pragma once
// A MySQL server on 127.0.0.1 that stops answering at a chosen point, for
// the time-out tests. It speaks just enough of the protocol to get a client
// through the handshake; connections are held open until it is destroyed.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pagelark::test {

class HungMysqlServer {
public:
    enum class StallAt {
        Greeting,   // accepts and never writes
        Login,      // greets, reads the login, never answers it
        Statement,  // lets the client log in and run its set-up queries, then goes silent
    };

    explicit HungMysqlServer(StallAt at);
    ~HungMysqlServer();
    HungMysqlServer(const HungMysqlServer&) = delete;
    HungMysqlServer& operator=(const HungMysqlServer&) = delete;

    std::string url() const;  // mysql://root@127.0.0.1:<port>/hung

private:
    void accept_loop();
    void serve(int fd);

    StallAt at_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

}  // namespace pagelark::test
