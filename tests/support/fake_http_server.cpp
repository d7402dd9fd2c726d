/*
 * Accepts connections on one thread and answers each on a thread of its own, which reads a single
 * request, asks the handler for a reply and writes its parts. The request log and the worker list
 * share one mutex, and a condition variable wakes tests that wait for requests. A request is
 * logged after the handler returns and before the first reply byte, so a client that has its
 * answer finds its request in the log.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "support/ports.hpp"

namespace pagelark::test {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The socket is listening before the thread starts, so port() is valid once the constructor
// returns and early connections wait in the backlog.
FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    if (!handler_) handler_ = [](const FakeRequest&) { return reply(200, "ok"); };
    const auto listener = listen_on_loopback(64);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined first, so no worker can be added after the list is taken.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it: a worker still needs the mutex to log
        // its request, and joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeReply FakeHttpServer::reply(int status, std::string body, std::string content_type) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
                       "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    return FakeReply{{head + body}, {}};
}

void FakeHttpServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping_ again even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    std::string buf;
    char chunk[8192];
    std::size_t head_end;
    // Appends whatever has arrived to buf. False means 10 s of silence, an error or a closed
    // connection.
    auto fill = [&]() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        // A TLS handshake gets no answer: closing at once fails it fast.
        if (!fill() || buf.front() == '\x16') {
            ::close(fd);
            return;
        }
    }
    FakeRequest req;
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3 - 1
    // = 2 characters long.
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Names are stored in lower case, which also lets the content-length test below match any
        // spelling the client uses.
        std::string name = lower(std::string(trim(line.substr(0, colon))));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length") content_length = std::stoul(value);
        req.headers.add(std::move(name), std::move(value));
    }
    std::size_t body_start = head_end + 4;
    // Part of the body may have come in with the head, so only the shortfall is read. If the
    // client stops early, the handler gets the shorter body.
    while (buf.size() < body_start + content_length) {
        if (!fill()) break;
    }
    req.body = buf.substr(body_start, content_length);

    // Runs without the lock, so handlers can overlap on different connections and must guard what
    // they share.
    FakeReply reply = handler_(req);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    cv_.notify_all();
    for (std::size_t i = 0; i < reply.parts.size(); ++i) {
        if (!reply.pauses.empty()) {
            // A list shorter than the parts means no pause for the rest.
            auto pause = i < reply.pauses.size() ? reply.pauses[i] : std::chrono::milliseconds(0);
            // Sleeping while watching for the client to go away.
            pollfd p{fd, POLLIN, 0};
            if (pause.count() > 0 && ::poll(&p, 1, static_cast<int>(pause.count())) > 0) {
                char c;
                // Peeking leaves the byte in the socket. Zero or less means the client closed or
                // the connection failed, so the remaining parts are dropped.
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) {
                    ++dropped_;
                    ::close(fd);
                    return;
                }
            }
        } else if (reply.delay.count() > 0) {
            std::this_thread::sleep_for(reply.delay);
        }
        // Called after the pause, so whatever it waits for comes on top of that time.
        if (reply.before_part) reply.before_part(i);
        send_all(fd, reply.parts[i]);
    }
    if (reply.reset) {
        // Lingering on with a time of zero makes close() send a reset instead of the normal end of
        // stream.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    // Wait for the client to close so it reads everything.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    ::close(fd);
}

}  // namespace pagelark::test
