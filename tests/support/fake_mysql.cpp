/*
 * Plays the server side of the MySQL handshake and falls silent at the configured stage. An
 * acceptor thread starts one worker per connection, and the worker returns at the stall point
 * without closing its socket. The sockets stay in a list until the destructor closes them, so the
 * client sees a server that hangs, not one that hangs up.
 */
#include "support/fake_mysql.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "support/ports.hpp"

namespace pagelark::test {
namespace {

constexpr std::uint32_t kCaps = 0x00000001     // long password
                                | 0x00000008   // connect with db
                                | 0x00000200   // protocol 4.1
                                | 0x00002000   // transactions
                                | 0x00008000   // secure connection
                                | 0x00010000   // multi statements
                                | 0x00020000   // multi results
                                | 0x00080000;  // plugin auth

// The header is the payload length in three bytes, low byte first, then the sequence number: 300
// bytes give 2c 01 00. The length must fit in 24 bits.
std::string packet(std::uint8_t seq, const std::string& payload) {
    std::string out;
    auto n = payload.size();
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>(seq);
    return out + payload;
}

// One client packet: its sequence number and payload; false when the peer is gone.
bool read_packet(int fd, const std::atomic<bool>& stopping, std::uint8_t& seq, std::string& payload) {
    // Waits in steps of 100 ms so that a worker stuck on a quiet client notices stopping_ and the
    // destructor can join it.
    auto read_n = [&](char* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (stopping) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            auto r = ::recv(fd, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    // Unsigned, so a length byte of 0x80 or more is not sign-extended when the three are combined.
    unsigned char head[4];
    if (!read_n(reinterpret_cast<char*>(head), 4)) return false;
    std::size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
    seq = head[3];
    payload.assign(len, '\0');
    return len == 0 || read_n(payload.data(), len);
}

// The client reads these fields by position, so their order and the zero bytes between them are
// part of the format. Pieces with zeros inside are built with an explicit length, since a plain
// literal would end at the first one.
std::string greeting() {
    std::string p;
    p += '\x0a';
    p += "5.5.5-10.11.0-MariaDB";
    p += '\0';
    p += std::string("\x01\x00\x00\x00", 4);  // connection id
    p += "abcdefgh";                           // scramble, first part
    p += '\0';
    // The flags add up to 0x000ba209 and travel in two halves: 09 a2 here, and 0b 00 after the
    // status.
    p += static_cast<char>(kCaps & 0xff);
    p += static_cast<char>((kCaps >> 8) & 0xff);
    p += '\x2d';                       // utf8mb4_general_ci
    p += std::string("\x02\x00", 2);  // status: autocommit
    p += static_cast<char>((kCaps >> 16) & 0xff);
    p += static_cast<char>((kCaps >> 24) & 0xff);
    p += '\x15';  // scramble length 21
    p += std::string(10, '\0');
    p += "ijklmnopqrst";  // scramble, second part (12 bytes + NUL)
    p += '\0';
    p += "mysql_native_password";
    p += '\0';
    return p;
}

// No rows affected, no insert id, autocommit status (02 00) and no warnings. The length of 7 keeps
// the zeros.
const std::string kOk = std::string("\x00\x00\x00\x02\x00\x00\x00", 7);

}  // namespace

HungMysqlServer::HungMysqlServer(StallAt at) : at_(at) {
    const auto listener = listen_on_loopback(64);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

HungMysqlServer::~HungMysqlServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    // Closed only after the joins, so no worker can still be polling a descriptor that has been
    // closed.
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

std::string HungMysqlServer::url() const { return "mysql://root@127.0.0.1:" + std::to_string(port_) + "/hung"; }

void HungMysqlServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Listed before the worker starts, so a worker that returns at once still leaves its
        // socket to the destructor.
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HungMysqlServer::serve(int fd) {
    if (at_ == StallAt::Greeting) return;
    send_all(fd, packet(0, greeting()));
    std::uint8_t seq = 0;
    std::string payload;
    if (!read_packet(fd, stopping_, seq, payload)) return;
    if (at_ == StallAt::Login) return;
    // A reply carries the client's number plus one: a login numbered 1 is answered with 2, and a
    // query, which starts again at 0, with 1.
    send_all(fd, packet(static_cast<std::uint8_t>(seq + 1), kOk));
    // Plain queries (the session set-up) are answered; the first prepared
    // statement is not.
    while (read_packet(fd, stopping_, seq, payload)) {
        // 0x03 is a plain text query. Any other command, a prepare among them, ends the worker
        // with the connection open and unanswered.
        if (payload.empty() || payload[0] != '\x03') return;
        send_all(fd, packet(static_cast<std::uint8_t>(seq + 1), kOk));
    }
}

}  // namespace pagelark::test
