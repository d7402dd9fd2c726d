#pragma once
// A WebSocket client on raw bytes over a blocking loopback socket, for
// peers that misbehave on purpose: they flood, stop reading, or send frames
// a library would refuse. Not thread-safe: one thread sends and reads, or
// one sends while another reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace pagelark::test {

struct WsPeerFrame {
    enum Kind { Text, Binary, Close, Gone } kind = Gone;
    std::string payload;          // the message; the close reason for Close
    std::uint16_t close_code = 0;  // for Close (1005 when the frame has none)
};

class RawWsPeer {
public:
    // Connects and upgrades; throws unless the answer is 101. A receive
    // buffer size other than 0 is set before the upgrade, so that a peer
    // that never reads holds little in its kernel.
    RawWsPeer(std::uint16_t port, const std::string& target, int receive_buffer = 0);
    // The same from the local address `from` (127.0.0.N: a client address of its own).
    RawWsPeer(std::uint16_t port, const std::string& target, const std::string& from);
    // ... with header lines of its own in the upgrade ("name: value\r\n" each).
    RawWsPeer(std::uint16_t port, const std::string& target, const std::string& from, const std::string& headers);

    // One masked client frame holding a whole text message.
    static std::string text_frame(std::string_view text);

    void send_text(std::string_view text) { sock_.send(text_frame(text)); }
    // Bytes as they are (frames built with text_frame, many at once).
    void send_raw(std::string_view bytes) { sock_.send(bytes); }
    void send_close(std::uint16_t code = 1000);

    // The next message or Close; Gone once the connection ended; none on
    // time-out. Pings and pongs are skipped.
    std::optional<WsPeerFrame> next(std::chrono::milliseconds timeout);
    // The server's close code, skipping messages; 0 when the connection
    // ended without a Close frame; none on time-out.
    std::optional<int> closed(std::chrono::milliseconds timeout);
    // One receive of at most `max` bytes, for a peer on a slow link; the
    // frames they complete come out of next(). Gives the bytes taken.
    std::size_t read_at_most(std::size_t max, std::chrono::milliseconds timeout);

    int fd() const { return sock_.fd(); }

private:
    // One frame from buf_, when whole.
    std::optional<WsPeerFrame> take_frame();
    RawClient sock_;
    std::string buf_;
    std::string partial_;  // a fragmented message so far
    int partial_opcode_ = 0;
    bool gone_ = false;
};

}  // namespace pagelark::test
