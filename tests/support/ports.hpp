#pragma once
// Ports for tests that run side by side with dozens of others. A port found
// by opening and closing a listener can be taken by anyone before it is
// used; servers and fakes bind port 0 themselves and report what they got.
#include <cstdint>
#include <string_view>

namespace pagelark::test {

// A port on 127.0.0.1 where nothing listens, for as long as this lives: a
// socket bound to it and never listening, so a connection is refused at once
// and the system hands the port to no one else (its choice of a free port
// passes over it). A child that must be told its port before it starts (the
// supervisor's health URL names it) may bind it with SO_REUSEADDR, which
// the reservation allows.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1 at a port the system picks, for the fakes
// and relays the server under test talks to; throws when there is none.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog);

// Sends all of `bytes`; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace pagelark::test
