/*
 * Speaks the client side of WebSocket by hand over a raw socket, so a test controls frames and
 * reading pace. Each constructor finishes the HTTP upgrade before returning. Received bytes gather
 * in buf_, from which take_frame() cuts whole messages; next() alternates between it and the
 * socket, and closed() calls next() until the connection ends. read_at_most() fills the same
 * buffer, so bytes read that way still reach next().
 */
#include "support/ws_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace pagelark::test {

namespace {

// Extra headers must each end with a line break, as the blank line ending the request follows them
// directly. A status other than 101 throws, so no peer exists without an upgraded connection.
void upgrade(RawClient& sock, const std::string& target, const std::string& headers = {}) {
    sock.send("GET " + target +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
              headers + "\r\n");
    auto head = sock.read_head(std::chrono::seconds(10));
    if (head.status != 101) throw std::runtime_error("no upgrade: " + std::to_string(head.status));
}

}  // namespace

RawWsPeer::RawWsPeer(std::uint16_t port, const std::string& target, int receive_buffer) : sock_(port) {
    // Set before the upgrade, so it is in force before the server can send frames. Zero or less
    // leaves the size alone.
    if (receive_buffer > 0) sock_.set_receive_buffer(receive_buffer);
    upgrade(sock_, target);
}

RawWsPeer::RawWsPeer(std::uint16_t port, const std::string& target, const std::string& from)
    : sock_(port, "127.0.0.1", from, std::chrono::seconds(3)) {
    upgrade(sock_, target);
}

RawWsPeer::RawWsPeer(std::uint16_t port, const std::string& target, const std::string& from,
                     const std::string& headers)
    : sock_(port, "127.0.0.1", from, std::chrono::seconds(3)) {
    upgrade(sock_, target, headers);
}

// Builds one final text frame, masked as the protocol demands of clients. "Hi" becomes 81 82, the
// mask 1f 2e 3d 4c, then 57 47 (48^1f, 69^2e).
std::string RawWsPeer::text_frame(std::string_view text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    // Lengths up to 125 fit in the second byte. From 126 to 65535 that byte says 126 and two bytes
    // follow, high byte first: 300 gives 01 2c. Longer texts use 127 and eight bytes.
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    const unsigned char mask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
    f.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = f.size();
    f.append(text);
    for (std::size_t i = 0; i < n; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
    return f;
}

void RawWsPeer::send_close(std::uint16_t code) {
    // A final close frame with a two-byte payload, the code with its high byte first: 1000 is sent
    // as 03 e8.
    std::string f;
    f.push_back(static_cast<char>(0x88));
    f.push_back(static_cast<char>(0x80 | 2));
    f.append(4, '\0');  // a zero mask leaves the payload as it is
    f.push_back(static_cast<char>(code >> 8));
    f.push_back(static_cast<char>(code & 0xff));
    sock_.send(f);
}

// Takes the next whole message from buf_, or none while a frame is incomplete; its bytes then stay
// in place for a later call. Fragments are joined in partial_, which lives across calls.
std::optional<WsPeerFrame> RawWsPeer::take_frame() {
    for (;;) {
        if (buf_.size() < 2) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
        const bool fin = byte(0) & 0x80;
        const int opcode = byte(0) & 0x0f;
        std::uint64_t len = byte(1) & 0x7f;
        std::size_t at = 2;
        if (len == 126) {
            if (buf_.size() < 4) return std::nullopt;
            len = (std::uint64_t{byte(2)} << 8) | byte(3);
            at = 4;
        } else if (len == 127) {
            if (buf_.size() < 10) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + static_cast<std::size_t>(i));
            at = 10;
        }
        // Nothing is erased until header and payload are both complete, so parsing can restart
        // from the first byte.
        if (buf_.size() < at + len) return std::nullopt;
        std::string payload = buf_.substr(at, static_cast<std::size_t>(len));
        buf_.erase(0, at + static_cast<std::size_t>(len));
        // Pings and pongs are dropped unanswered. They may arrive between fragments, so they must
        // leave partial_ untouched.
        if (opcode == 0x9 || opcode == 0xA) continue;
        if (opcode == 0x8) {
            // 1005 is the protocol's code for a close frame that carries no status; it stays when
            // the payload is shorter than two bytes.
            WsPeerFrame f{WsPeerFrame::Close, {}, 1005};
            if (payload.size() >= 2) {
                f.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                          static_cast<unsigned char>(payload[1]));
                f.payload = payload.substr(2);
            }
            return f;
        }
        // Continuation frames have opcode 0, so the type is kept from the first fragment.
        if (opcode != 0) partial_opcode_ = opcode;
        partial_ += payload;
        if (!fin) continue;
        WsPeerFrame f{partial_opcode_ == 0x2 ? WsPeerFrame::Binary : WsPeerFrame::Text, std::move(partial_), 0};
        partial_.clear();
        return f;
    }
}

std::optional<WsPeerFrame> RawWsPeer::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered messages are handed out before the end of the connection or the time-out is
        // considered, so even a zero timeout can yield one.
        if (auto f = take_frame()) return f;
        if (gone_) return WsPeerFrame{};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto bytes = sock_.read_some(left);
        if (bytes.empty()) {
            // An empty read can mean either that time ran out or that the connection ended; this
            // check tells them apart, and the loop then reports whichever it was.
            if (sock_.wait_closed(std::chrono::milliseconds(0))) gone_ = true;
            continue;
        }
        buf_ += bytes;
    }
}

// Discards data messages until the end: the close frame's code, 0 when the connection went without
// one, or none on time-out. One deadline covers all messages, so steady traffic cannot prolong the
// wait.
std::optional<int> RawWsPeer::closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto f = next(std::max(left, std::chrono::milliseconds(0)));
        if (!f) return std::nullopt;
        if (f->kind == WsPeerFrame::Close) return f->close_code;
        if (f->kind == WsPeerFrame::Gone) return 0;
    }
}

std::size_t RawWsPeer::read_at_most(std::size_t max, std::chrono::milliseconds timeout) {
    // What the upgrade's read took beyond the answer's head comes first.
    auto held = sock_.read_some(std::chrono::milliseconds(0));
    buf_ += held;
    // Bytes already held count as this call's read, and `max` limits only the direct recv below.
    if (gone_ || !held.empty()) return held.size();
    pollfd p{sock_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    std::string tmp(max, '\0');
    ssize_t n = ::recv(sock_.fd(), tmp.data(), tmp.size(), 0);
    if (n <= 0) {
        // Zero bytes means the other side has finished sending. An interrupted call leaves the
        // connection usable for another try.
        if (n == 0 || errno != EINTR) gone_ = true;
        return 0;
    }
    buf_.append(tmp.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

}  // namespace pagelark::test
