/*
 * Builds requests, runs them through a router on the calling thread and gathers the answers whole,
 * or talks HTTP/1.1 to a server over a socket. In process, a request goes through call_raw and
 * blocks there until the router answers, and read_body then flattens whichever kind of body came
 * back. call_over_wire differs in that the body is moved into a WireBody, and the router has to
 * load it. On the socket side, fill appends received bytes to buf_ and the other readers consume
 * from its front, so bytes left by one read serve the next. Heads, chunks and bodies must
 * therefore be read in the order they arrive.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "core/task.hpp"

namespace pagelark::test {

// Splits the target at the first '?': "/a?b=1?c" gives the path "/a" and the query "b=1?c".
// Without a '?', q is npos and the path is the whole target. A target such as "?x=1" has an empty
// path, which becomes "/".
TestRequest::TestRequest(std::string method, std::string target) {
    req_.method = std::move(method);
    req_.target = std::move(target);
    auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    if (req_.path.empty()) req_.path.push_back('/');
    req_.headers.add("host", "localhost");
}

TestRequest& TestRequest::header(std::string name, std::string value) {
    req_.headers.add(std::move(name), std::move(value));
    return *this;
}

TestRequest& TestRequest::body(std::string bytes, std::string content_type) {
    req_.body = std::move(bytes);
    if (!content_type.empty()) req_.headers.set("content-type", std::move(content_type));
    // Measured on the stored body, because `bytes` has been moved from by now.
    req_.headers.set("content-length", std::to_string(req_.body.size()));
    return *this;
}

TestRequest& TestRequest::json(std::string text) { return body(std::move(text), "application/json"); }

TestRequest& TestRequest::peer(std::string ip, std::uint16_t port) {
    req_.peer = http::PeerAddress{std::move(ip), port};
    return *this;
}

http::Request TestRequest::build() const { return req_; }

// A string is copied out, a file contributes only its range from offset over length bytes, and a
// stream is pulled chunk by chunk until it yields no more. The stream case blocks the calling
// thread for each chunk.
std::string read_body(http::Response& res) {
    if (auto* s = std::get_if<std::string>(&res.body)) return *s;
    if (auto* f = std::get_if<http::FileBody>(&res.body)) {
        std::ifstream in(f->path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + f->path);
        in.seekg(static_cast<std::streamoff>(f->offset));
        std::string out(static_cast<std::size_t>(f->length), '\0');
        in.read(out.data(), static_cast<std::streamsize>(out.size()));
        // A file that ends inside the range gives a shorter string, not an error: with 60 bytes
        // left after the offset and a length of 100, the result has 60 bytes.
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    }
    // std::get throws std::bad_variant_access should the body be of a kind not handled above.
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
    std::string out;
    while (auto chunk = sync_wait(stream->next())) out += *chunk;
    return out;
}

http::Response call_raw(const http::Router& router, http::Request req) { return sync_wait(router.handle(std::move(req))); }

namespace {

TestResponse read_whole(http::Response& res) {
    TestResponse out;
    out.status = res.status;
    out.headers = res.headers;
    out.websocket = static_cast<bool>(res.websocket);
    out.body = read_body(res);
    return out;
}

}  // namespace

TestResponse call(const http::Router& router, http::Request req) {
    // Kept in a named variable because read_whole takes a non-const reference, which a temporary
    // cannot bind to.
    http::Response res = call_raw(router, std::move(req));
    return read_whole(res);
}

WireBody::WireBody(std::string bytes, std::optional<std::uint64_t> limit) : bytes_(std::move(bytes)), limit_(limit) {}

// Notes the cap and the owner first, so a read is on record even if while_arriving throws. The
// bytes are copied, not moved, so a second load delivers the same body again.
Task<void> WireBody::load(http::Request& req, http::BodyOwner owner, std::optional<std::uint64_t> cap) {
    loads.push_back(cap);
    owners.push_back(owner.user_id);
    if (while_arriving) while_arriving();
    // The smaller of the two limits holds, and a missing one does not count. Cap 10 with limit 20
    // gives 10, cap 30 with limit 20 gives 20, no cap gives limit_, and with neither the body is
    // unlimited.
    auto lim = cap && (!limit_ || *cap < *limit_) ? cap : limit_;
    // A body exactly at the limit passes whole. With limit 10, 11 bytes leave the first 10 in the
    // request and set the flag.
    if (lim && bytes_.size() > *lim) {
        req.body = bytes_.substr(0, static_cast<std::size_t>(*lim));
        req.body_too_large = true;
    } else {
        req.body = bytes_;
    }
    co_return;
}

// Matches first, because the route's body limit is needed to build the loader. The request then
// holds a bare pointer to `wire`, a local, so dispatch and the reading of the response must both
// finish inside this function.
WireResponse call_over_wire(const http::Router& router, http::Request req, std::function<void()> while_arriving) {
    http::Match m = router.match(req);
    WireBody wire(std::exchange(req.body, {}), m.body.limit);
    wire.while_arriving = std::move(while_arriving);
    req.body_loader = &wire;
    http::Response res = sync_wait(router.dispatch(req, m));
    // Braced initialisers run left to right, so the response body is drained before the records
    // are moved out of `wire`.
    return {read_whole(res), std::move(wire.loads), std::move(wire.owners)};
}

// Inflates into a fixed buffer and appends what each round produced until zlib reports the end of
// the stream. Empty, damaged or cut-off input throws, and each way out after a successful init
// calls inflateEnd to release zlib's state.
std::string gunzip(std::string_view data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only, so a bare
    // zlib stream is an error.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("not a complete gzip stream");
        }
        out.append(buf, sizeof buf - z.avail_out);
        // Input used up with output space to spare means zlib has nothing more to give, so the end
        // is missing. A full output buffer proves nothing, as more may be pending inside zlib, so
        // that case goes round again.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            throw std::runtime_error("gzip stream ends early");
        }
    }
    inflateEnd(&z);
    return out;
}

// ---------------------------------------------------------------- raw client

std::string raw_request(std::string_view method, std::string_view target, std::string_view header_lines,
                        std::optional<std::string_view> body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    if (!header_lines.empty()) {
        out.append(header_lines);
        // Adds the line end only where it is missing, since a second one would be the empty line
        // that ends the head. The size test comes first because size() - 2 would wrap around for a
        // shorter text.
        if (header_lines.size() < 2 || header_lines.substr(header_lines.size() - 2) != "\r\n") out.append("\r\n");
    }
    // An empty body that is present still sends "content-length: 0"; only nullopt leaves the
    // header out.
    if (body) out.append("content-length: ").append(std::to_string(body->size())).append("\r\n");
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

RawClient::RawClient(std::uint16_t port, std::string_view host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr);
    // The destructor does not run for a constructor that throws, so the socket has to be closed by
    // hand here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    // Turns off Nagle's algorithm, so a small write goes out at once and does not wait for the
    // acknowledgement of the one before it.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::RawClient(std::uint16_t port, std::string_view host, std::string_view from,
                     std::chrono::milliseconds connect_timeout) {
    if (host != "127.0.0.1") throw std::runtime_error("connect_from reaches 127.0.0.1 only");
    fd_ = connect_from(from, port, connect_timeout);
    // connect_from has closed its socket on failure and left the reason in errno, so there is
    // nothing to release here.
    if (fd_ < 0) throw std::runtime_error("connect from " + std::string(from) + " failed: " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects in non-blocking mode, because a blocking connect could not be held to `timeout`. The
// local port stays 0, so the kernel picks one. The caller owns the returned descriptor; on -1,
// errno tells why.
int connect_from(std::string_view from, std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ok = errno == EINPROGRESS;
        if (ok) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // The socket turns ready when the attempt is over, whether it worked or not, so
            // SO_ERROR has to be asked for the outcome.
            const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            ok = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            // poll returning 0 sets no errno, so the time-out gets its own. Otherwise the
            // connect's error counts, and failing that whatever poll or getsockopt left.
            if (!ok) errno = ready == 0 ? ETIMEDOUT : err != 0 ? err : errno;
        }
    }
    // Blocking from here on, as RawClient's reads and writes expect.
    if (ok) ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    if (!ok) {
        // close may overwrite errno, which the caller reads for its message.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process. The kernel may take only part of the bytes, so
        // the loop sends the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits for one batch of bytes and appends it to buf_. False means either that time ran out or
// that the connection is over, and callers look at eof_ to tell which. Once set, eof_ stays set; a
// receive error sets it as a close does.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
        // The cast drops fractions, so less than one millisecond left counts as expired, and a
        // time-out of zero reads nothing even when bytes are waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char tmp[16384];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

// Returns the line without its CRLF and leaves what follows in buf_. If it throws, a half-received
// line stays there too.
std::string RawClient::take_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buf_.substr(0, pos);
            buf_.erase(0, pos + 2);
            return line;
        }
        if (!fill(deadline)) throw std::runtime_error(eof_ ? "connection closed" : "timed out");
    }
}

std::string RawClient::take(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf_.size() < n) {
        if (!fill(deadline)) throw std::runtime_error(eof_ ? "connection closed" : "timed out");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

RawResponse RawClient::read_head(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    RawResponse r;
    for (;;) {
        std::string status_line = take_line(deadline);
        // "HTTP/1.1 200 OK"
        auto sp = status_line.find(' ');
        if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
        // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 on are "200".
        // std::stoi throws when they are no number.
        r.status = std::stoi(status_line.substr(sp + 1, 3));
        // Starts afresh for each head, or the headers of a 100 answer would mix with those of the
        // final one.
        r.headers = {};
        for (;;) {
            std::string line = take_line(deadline);
            if (line.empty()) break;
            auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.add(line.substr(0, colon), value);
        }
        // Only 100 goes round again. A 101 must be returned, since the bytes after it belong to
        // the new protocol.
        if (r.status != 100) break;  // skip interim answers
    }
    if (auto te = r.headers.get("transfer-encoding"); te && http::iequals(*te, "chunked")) r.chunked = true;
    return r;
}

std::optional<std::string> RawClient::read_chunk(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string size_line = take_line(deadline);
    std::size_t size = 0;
    // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y" means 26
    // bytes.
    std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
    if (size == 0) {
        take_line(deadline);  // the empty line after the last chunk
        return std::nullopt;
    }
    std::string data = take(size, deadline);
    // The CRLF after the data is not part of the size; left unread, it would be taken for the next
    // size line.
    take_line(deadline);
    return data;
}

// Picks the way the body ends: by status or HEAD there is none, then chunked coding, then
// content-length, and lastly the close of the connection. Chunked comes before content-length,
// which does not apply when both are sent. The deadline covers the whole response, so each chunk
// gets only the time that is left.
RawResponse RawClient::read_response(bool head_request, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    RawResponse r = read_head(timeout);
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.chunked) {
        while (auto chunk = read_chunk(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            r.body += *chunk;
        }
    } else if (auto cl = r.headers.get("content-length")) {
        r.body = take(std::stoull(std::string(*cl)), deadline);
    } else {
        while (fill(deadline)) {
        }
        // fill stops for a time-out as well as for a close, and only the close marks the end of
        // this body.
        if (!eof_) throw std::runtime_error("timed out reading a close-delimited body");
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

// Bytes already buffered are returned at once without touching the socket; otherwise a single fill
// is tried.
std::string RawClient::read_some(std::chrono::milliseconds timeout) {
    if (buf_.empty()) fill(std::chrono::steady_clock::now() + timeout);
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

// Keeps reading, since unread data comes before the close. That data stays in buf_ for a later
// read_some.
bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

std::string json_member(std::string_view body, const char* key) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return "<no json>";
    auto* found = v.as_object().if_contains(key);
    return found && found->is_string() ? std::string(found->as_string()) : std::string("<none>");
}

}  // namespace pagelark::test
