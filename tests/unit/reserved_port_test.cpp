// The tests' reserved port: nothing listens there and no one else gets it
// while it is held; a child told the port beforehand can still take it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/ports.hpp"

namespace pagelark::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// 0 when connected, else the error.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// A socket bound to `port` (0: the system's choice); its port, or 0 when the bind failed.
std::uint16_t bind_socket(int fd, std::uint16_t port, bool reuse) {
    int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(ReservedPort, RefusesConnectionsAndIsHandedToNoOneElse) {
    ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    // A blocking connect returns the reset at once: nothing listens.
    EXPECT_EQ(connect_to(reserved.port()), ECONNREFUSED);

    // Other sockets asking the system for a port, as fakes and servers do, never get it.
    std::vector<int> others;
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        others.push_back(fd);
        EXPECT_NE(bind_socket(fd, 0, i % 2 == 0), reserved.port());
    }
    for (int fd : others) ::close(fd);
    int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(bind_socket(plain, reserved.port(), false), 0) << "taken while it is held";
    ::close(plain);
    EXPECT_EQ(connect_to(reserved.port()), ECONNREFUSED);
}

TEST(ReservedPort, ChildToldThePortCanListenOnIt) {
    ReservedPort reserved;
    int child = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind_socket(child, reserved.port(), true), reserved.port());
    ASSERT_EQ(::listen(child, 4), 0);
    EXPECT_EQ(connect_to(reserved.port()), 0);
    ::close(child);
    EXPECT_EQ(connect_to(reserved.port()), ECONNREFUSED) << "still reserved after the child is gone";
}

}  // namespace
}  // namespace pagelark::test
