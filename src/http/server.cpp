// The server and each connection's life, from accept to close: the
// listener and the accept loop that deals connections out to the I/O
// threads, the bound of open connections at work, a request's head read and
// routed, its body read (at its pace, charged to its owner, in memory or in a
// spool file), its answer written, and the drain at shutdown. Each part has
// its own header; they compile as one file because each file that
// instantiates Beast's and Asio's templates costs seconds of compile time
// (bench/compile_cpu.sh). The WebSocket upgrade is in upgrade.cpp.
#include "http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <coroutine>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <variant>
#include <vector>

#include "core/address_key.hpp"
#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "http/answer_write.hpp"
#include "http/body_admission.hpp"
#include "http/body_readers.hpp"
#include "http/connection_log.hpp"
#include "http/file_stream.hpp"
#include "http/open_connections.hpp"
#include "http/request_framing.hpp"
#include "http/server_impl.hpp"
#include "http/task_bridge.hpp"
#include "http/temp_file.hpp"
#include "http/text_blocks.hpp"
#include "http/upgrade.hpp"
#include "http/websocket.hpp"

// ---------------------------------------------------------------- open connections
// The bound of open connections at work: a newcomer taken in, the connection
// with least to lose closed to make room, and the lines that say so.

namespace pagelark::http::wire {

namespace {

// A connection closed to make room: an HTTP one, or a WebSocket whose
// close its client has not answered.
struct Victim {
    std::shared_ptr<Conn> http;
    std::shared_ptr<WsConn> ws;
    explicit operator bool() const { return http || ws; }
};

// Under the connections' lock.
template <class HttpConns, class WsConns>
Victim victim_of(const HttpConns& http, const WsConns& ws, std::uint64_t id) {
    if (auto it = http.find(id); it != http.end()) return {it->second, nullptr};
    if (auto it = ws.find(id); it != ws.end()) return {nullptr, it->second.lock()};
    return {};
}

// Resets the victim's socket on its own thread, then runs `closed` there.
void close_victim(const Victim& v, std::function<void()> closed = {}) {
    if (v.http) {
        asio::post(v.http->strand, [c = v.http, closed = std::move(closed)] {
            reset_socket(c->socket());
            if (closed) closed();
        });
    } else if (v.ws) {
        reset_websocket(*v.ws, std::move(closed));
    }
}

std::string_view cause_key(ConnectionBound::Cause cause) {
    switch (cause) {
        case ConnectionBound::Cause::address:
            return "address";
        case ConnectionBound::Cause::descriptors:
            return "descriptors";
        default:
            return "total";
    }
}

std::string bound_cause_text(ConnectionBound::Cause cause, const ConnectionLimits& limits, std::size_t open) {
    switch (cause) {
        case ConnectionBound::Cause::address:
            return fmt::format("{} connections of one address, its bound", limits.per_address);
        case ConnectionBound::Cause::descriptors:
            return fmt::format("no file descriptor left with {} connections open", open);
        default:
            return fmt::format("{} connections open, the bound", limits.total);
    }
}

std::string_view stage_text(ConnectionBound::Stage stage) {
    switch (stage) {
        case Stage::idle:
            return "idle between requests";
        case Stage::body:
            return "request body arriving";
        case Stage::closing:
            return "its WebSocket's close unanswered";
        default:
            return "waiting for a request";
    }
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

std::optional<PeerAddress> peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return PeerAddress{addr.to_string(), remote.port()};
}

OpenConnections::OpenConnections(const ServerOptions& options)
    : options_(options),
      bound_(ConnectionLimits{options.max_connections, options.address_max_connections}),
      spare_fd_(open_spare()) {}

OpenConnections::~OpenConnections() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

// A line a minute for each cause and address, so that the address of a
// crowd does not hide the others', and a few a minute of a cause in all, so
// that a crowd of addresses does not fill the log (the lines say how many
// they stand for).
void OpenConnections::log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = lines_.admit(fmt::format("shed {}", cause_key(cause)), shed.address);
    if (!lines) return;
    http_log().warn("closing connection of address {} ({} open, {}): {}{}", shed.address, shed.address_open,
                    stage_text(shed.stage), bound_cause_text(cause, bound_.limits(), open),
                    since_last(lines, "addresses"));
}

void OpenConnections::log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = lines_.admit(fmt::format("refused {}", cause_key(cause)), address);
    if (!lines) return;
    http_log().warn("refusing connection of address {}: {}, every one being served{}", address,
                    bound_cause_text(cause, bound_.limits(), open), since_last(lines, "addresses"));
}

void OpenConnections::log_accept_failed(const boost::system::error_code& ec) {
    if (const std::uint64_t lines = lines_.admit("accept " + ec.message()))
        http_log().warn("accept failed: {}{}", ec.message(), since_last(lines));
}

void OpenConnections::log_ws_refused(const std::string& owner, const Request& req) {
    const auto lines = lines_.admit("websockets", owner);
    if (!lines) return;
    http_log().warn("refusing WebSocket of {} on {}: {} of its WebSockets open, the bound{}", owner, route_text(req),
                    options_.owner_max_websockets, since_last(lines, "owners"));
}

bool OpenConnections::admit(const std::shared_ptr<Conn>& c) {
    // A connection counts for its peer's address; one of a trusted proxy
    // counts for the client its head names, once it has arrived.
    const std::string address = c->peer ? address_share_key(c->peer->ip) : std::string("unknown");
    c->via_proxy = options_.trust_proxy_headers && c->peer && options_.trusted_proxies.trusts(c->peer->ip);
    ConnectionBound::Admission admission;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        admission = bound_.admit(address, c->via_proxy);
        if (admission.shed) victim = victim_of(http_, ws_, admission.shed->id);
        if (admission.ticket) {
            c->ticket = *admission.ticket;
            http_.emplace(c->ticket.id(), c);
        }
        open = bound_.open();
    }
    if (victim) close_victim(victim);
    if (admission.shed) log_shed(*admission.shed, admission.cause, open);
    if (!admission.ticket) {
        log_refused(c->via_proxy ? address + " (proxy)" : address, admission.cause, open);
        reset_socket(c->socket());
        return false;
    }
    c->open = open_.hold();
    return true;
}

void OpenConnections::count_for_client(const std::shared_ptr<Conn>& c, const Request& req) {
    // Counted again only when what the proxy forwards changes (every line of it).
    std::string forwarded;
    for (auto line : req.headers.get_all("x-forwarded-for")) {
        forwarded.append(line);
        forwarded.push_back('\n');
    }
    if (c->counted_by && *c->counted_by == forwarded) return;
    c->counted_by = std::move(forwarded);
    const std::string ip = client_of(req, options_);
    // Without a forwarding header it stays the proxy's own.
    if (!c->peer || ip == c->peer->ip) return;
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        shed = bound_.move_to(c->ticket, address_share_key(ip));
        if (shed) victim = victim_of(http_, ws_, shed->id);
        open = bound_.open();
    }
    if (victim) close_victim(victim);
    if (shed) log_shed(*shed, ConnectionBound::Cause::address, open);
}

asio::awaitable<void> OpenConnections::make_room(tcp::acceptor& acceptor, Strand accept_strand) {
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        shed = bound_.shed_one();
        if (shed) victim = victim_of(http_, ws_, shed->id);
        open = bound_.open();
    }
    if (shed) log_shed(*shed, ConnectionBound::Cause::descriptors, open);
    if (victim) {
        // Its descriptor is free once its own thread has closed it: wait for
        // that (a busy thread is waited for, not given more victims), a
        // second at most.
        auto closed = std::make_shared<asio::steady_timer>(accept_strand, std::chrono::seconds(1));
        close_victim(victim, [closed, ex = accept_strand] { asio::post(ex, [closed] { closed->cancel(); }); });
        co_await closed->async_wait(tuple_awaitable);
        co_return;
    }
    if (shed) co_return;  // it was closing already: its descriptor is on its way
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        // The acceptor is non-blocking: with no connection waiting, no wait.
        tcp::socket refused(accept_strand);
        boost::system::error_code ec;
        acceptor.accept(refused, ec);
        if (!ec) {
            auto peer = peer_of(refused);
            reset_socket(refused);
            log_refused(peer ? address_share_key(peer->ip) : std::string("unknown"),
                        ConnectionBound::Cause::descriptors, open);
        }
        spare_fd_ = open_spare();
        co_return;
    }
    // Neither: back off instead of spinning.
    spare_fd_ = open_spare();
    asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
    co_await t.async_wait(tuple_awaitable);
}

void OpenConnections::upgraded(const std::shared_ptr<Conn>& c, const std::shared_ptr<WsConn>& ws) {
    {
        std::lock_guard lock(mutex_);
        http_.erase(c->ticket.id());
        ws_.emplace(c->ticket.id(), ws);
    }
    c->open.release();
}

void OpenConnections::remove(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lock(mutex_);
        http_.erase(c->ticket.id());
        ws_.erase(c->ticket.id());
        bound_.remove(c->ticket);
    }
    c->open.release();
}

bool OpenConnections::take_ws_place(const std::string& owner) {
    std::lock_guard lock(mutex_);
    auto& n = ws_owners_[owner];
    if (n >= options_.owner_max_websockets) return false;
    ++n;
    return true;
}

void OpenConnections::give_ws_place(const std::string& owner) {
    std::lock_guard lock(mutex_);
    auto it = ws_owners_.find(owner);
    if (it != ws_owners_.end() && --it->second == 0) ws_owners_.erase(it);
}

std::vector<std::shared_ptr<Conn>> OpenConnections::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Conn>> out;
    out.reserve(http_.size());
    for (const auto& [id, c] : http_) out.push_back(c);
    return out;
}

std::size_t OpenConnections::http_open() const {
    std::lock_guard lock(mutex_);
    return http_.size();
}

}  // namespace pagelark::http::wire

// ---------------------------------------------------------------- answer writes
// The answer's writes: its head, its body at the pace of a held answer, and
// the line that says why an answer was cut.

namespace pagelark::http::wire {

namespace {

enum class Framing { None, Length, Chunked, Close };

// "Date" value, formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t cached = 0;
    thread_local char buf[32];
    std::time_t now = std::time(nullptr);
    if (now != cached) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached = now;
    }
    return buf;
}

}  // namespace

bool framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
           iequals(name, "keep-alive");
}

namespace {

// Status line and headers. `length` is written for Framing::Length.
void build_head(std::string& out, const Response& res, Framing framing, std::uint64_t length, bool keep_alive,
                int request_version, bool keep_handler_length) {
    out.reserve(256);
    out += "HTTP/1.1 ";
    char num[24];
    auto [p, _] = std::to_chars(num, num + sizeof num, res.status);
    out.append(num, p);
    out += ' ';
    namespace bhttp = boost::beast::http;
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
    out += reason.empty() || reason == "<unknown-status>" ? std::string_view("Unknown") : std::string_view(reason);
    out += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : res.headers.entries()) {
        if (framing_header(name)) {
            if (!(keep_handler_length && iequals(name, "content-length"))) continue;
        }
        if (!header_ok(name, value)) {
            http_log().warn("dropping invalid response header {:?}", name);
            continue;
        }
        if (!has_date && iequals(name, "date")) has_date = true;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!has_date) {
        out += "date: ";
        out += http_date();
        out += "\r\n";
    }
    if (framing == Framing::Length) {
        auto [q, _e] = std::to_chars(num, num + sizeof num, length);
        out += "content-length: ";
        out.append(num, q);
        out += "\r\n";
    } else if (framing == Framing::Chunked) {
        out += "transfer-encoding: chunked\r\n";
    }
    if (!keep_alive) {
        out += "connection: close\r\n";
    } else if (request_version < 11) {
        out += "connection: keep-alive\r\n";
    }
    out += "\r\n";
}

// Bytes of a written answer's blocks handed to one write: a page of notes in
// one system call, a long list still given back as it goes.
constexpr std::size_t kBlocksPerWrite = 256 * 1024;

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Writes all of `buffers`, allowing `stall` for each step of progress rather
// than for the whole: a slow reader that keeps reading is never cut. A stall
// closes the connection and is logged.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(beast::tcp_stream& stream, Buffers buffers,
                                                     std::chrono::milliseconds stall) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        stream.expires_after(stall);
        auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (ec == beast::error::timeout) {
            http_log().warn("answer cut: no progress for {:.0f} s; connection closed", seconds_of(stall));
        }
        if (ec) co_return ec;
        rest.consume(n);
    }
    stream.expires_never();
    co_return boost::system::error_code{};
}

template asio::awaitable<boost::system::error_code> write_all<asio::const_buffer>(beast::tcp_stream&,
                                                                                  asio::const_buffer,
                                                                                  std::chrono::milliseconds);
template asio::awaitable<boost::system::error_code> write_all<asio::mutable_buffer>(beast::tcp_stream&,
                                                                                    asio::mutable_buffer,
                                                                                    std::chrono::milliseconds);
template asio::awaitable<boost::system::error_code> write_all<std::array<asio::const_buffer, 2>>(
    beast::tcp_stream&, std::array<asio::const_buffer, 2>, std::chrono::milliseconds);

namespace {

// The writes of one answer's body (with its head): at the pace of a held
// answer, and the one line that says why the answer was cut. Progress is
// what the peer has taken (acknowledged), not what the kernel accepted: the
// first writes fill the socket's send buffer (megabytes on loopback) at once,
// and a later write completes only as that drains.
class AnswerWrites {
public:
    // `total`: the bytes of head and body, when known.
    AnswerWrites(const ServerOptions& o, tcp::socket& socket, std::optional<std::string> holder,
                 std::optional<std::uint64_t> total)
        : options_(o),
          socket_(socket),
          holder_(std::move(holder)),
          total_(total),
          tick_(std::make_shared<Tick>(socket.get_executor())),
          stall_left_(o.write_stall_timeout) {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        if (!holder_) return;
        window_ = std::max<std::chrono::steady_clock::duration>(o.answer_rate_window, std::chrono::milliseconds(1));
        const auto window_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(window_).count()));
        quota_ = std::max<std::uint64_t>(1, o.answer_min_rate * window_ms / 1000);
        left_ = window_;
        // A held answer that is cut is reset: what the kernel still holds of
        // it for a client that does not read goes at once, and the client
        // hears of the cut without reading that first.
        abort_on_close(true);
    }
    ~AnswerWrites() {
        ++tick_->gen;
        tick_->timer.cancel();
        if (holder_ && socket_.is_open()) abort_on_close(false);
    }
    AnswerWrites(const AnswerWrites&) = delete;
    AnswerWrites& operator=(const AnswerWrites&) = delete;
    // False when the answer could not be written whole; the connection is
    // closed then.
    // The sends are made here, without blocking, and only the waits for
    // room are left to the reactor: then what was sent is known exactly
    // whenever the timer looks, even while a wait is pending.
    template <class Buffers>
    asio::awaitable<bool> write(beast::tcp_stream& stream, Buffers buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        stream.expires_never();
        mark_ = std::chrono::steady_clock::now();
        while (beast::buffer_bytes(rest) > 0) {
            if (cut_) co_return false;
            beast::error_code ec;
            const std::size_t n = socket_.write_some(rest, ec);
            const bool full = ec == asio::error::would_block || ec == asio::error::try_again;
            if (ec && !full) co_return false;
            sent_ += n;
            rest.consume(n);
            if (n > 0) stall_left_ = options_.write_stall_timeout;
            if (auto why = check(); why != Cut::none) {
                cut(why);
                co_return false;
            }
            if (!full) continue;
            const std::uint64_t gen = ++tick_->gen;
            arm(gen);
            auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, tuple_awaitable);
            ++tick_->gen;
            tick_->timer.cancel();
            if (cut_ || wec) co_return false;
        }
        co_return true;
    }

private:
    enum class Cut { none, slow, stalled };
    // The timer of the write in progress; a firing that belongs to an
    // earlier write is told apart by the generation.
    struct Tick {
        explicit Tick(const tcp::socket::executor_type& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::uint64_t gen = 0;
    };

    void abort_on_close(bool on) {
        beast::error_code ignored;
        socket_.set_option(asio::socket_base::linger(on, 0), ignored);
    }
    // Bytes written that the peer has acknowledged: what sits in its
    // receive buffer counts as taken.
    std::uint64_t taken() const {
        int unsent = 0;
        if (::ioctl(socket_.native_handle(), TIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
        return sent_ - std::min<std::uint64_t>(sent_, static_cast<std::uint64_t>(unsent));
    }
    // Counts the writing time since the last check against the pace's window
    // and the stall.
    Cut check() {
        const auto now = std::chrono::steady_clock::now();
        const auto spent = now - mark_;
        mark_ = now;
        const std::uint64_t t = taken();
        if (t > progress_) {
            progress_ = t;
            stall_left_ = options_.write_stall_timeout;
        } else {
            stall_left_ -= spent;
            if (stall_left_ <= std::chrono::steady_clock::duration::zero()) return Cut::stalled;
        }
        if (!holder_) return Cut::none;
        if (t - base_ >= quota_) {
            base_ = t;
            left_ = window_;
            return Cut::none;
        }
        left_ -= spent;
        return left_ <= std::chrono::steady_clock::duration::zero() ? Cut::slow : Cut::none;
    }
    // While a write is pending: looks again when the window or the stall
    // would run out.
    void arm(std::uint64_t gen) {
        auto next = stall_left_;
        if (holder_) next = std::min(next, left_);
        tick_->timer.expires_after(std::max<std::chrono::steady_clock::duration>(next, std::chrono::milliseconds(1)));
        tick_->timer.async_wait([this, t = tick_, gen](beast::error_code ec) {
            if (ec || t->gen != gen) return;  // the write is over; `this` may be gone
            if (auto why = check(); why != Cut::none) {
                cut(why);
                return;
            }
            arm(gen);
        });
    }
    // Logs the cut with what the peer took, then closes the socket (reset
    // for a held answer); the pending write ends with it.
    void cut(Cut why_cut) {
        cut_ = true;
        const std::uint64_t took = socket_.is_open() ? taken() : progress_;
        std::string whose;
        if (holder_) whose = holder_->empty() ? " held in a budget" : " to " + *holder_;
        std::string of = total_ ? fmt::format(" of {}", *total_) : std::string();
        std::string why = why_cut == Cut::slow
                              ? fmt::format("below {} bytes a second over {:.0f} s", options_.answer_min_rate,
                                            seconds_of(options_.answer_rate_window))
                              : fmt::format("no progress for {:.0f} s", seconds_of(options_.write_stall_timeout));
        http_log().warn("answer{} cut after {}{} bytes in {:.1f} s: {}; connection {}", whose, took, of,
                        seconds_of(std::chrono::steady_clock::now() - began_), why, holder_ ? "reset" : "closed");
        beast::error_code ignored;
        socket_.close(ignored);
    }

    const ServerOptions& options_;
    tcp::socket& socket_;
    std::optional<std::string> holder_;
    std::optional<std::uint64_t> total_;
    std::shared_ptr<Tick> tick_;
    std::uint64_t sent_ = 0;
    std::uint64_t progress_ = 0;  // taken at the last progress
    std::chrono::steady_clock::duration stall_left_;
    // The pace of a held answer: `quota_` taken in every `window_` of writing time.
    std::chrono::steady_clock::duration window_{};
    std::uint64_t quota_ = 0;
    std::uint64_t base_ = 0;  // taken when the window began
    std::chrono::steady_clock::duration left_{};
    std::chrono::steady_clock::time_point mark_{};
    bool cut_ = false;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

constexpr std::size_t kWatchBufferCap = 64 * 1024;

// While a cancellable stream is sent, one read stays pending on the socket:
// a client that closes or resets is noticed at once, not at the next write.
// What a client sends meanwhile (a pipelined request) is kept, up to a bound.
struct ClientWatch {
    explicit ClientWatch(Strand s) : settled(s) {}
    bool pending = false;
    bool done = false;
    asio::steady_timer settled;  // cancelled when a pending read ends after `done`
};

void watch_client(Conn& c, std::shared_ptr<ClientWatch> w) {
    if (w->done || !c.buf || c.buf->size() >= kWatchBufferCap) return;
    w->pending = true;
    c.socket().async_read_some(c.buf->prepare(16 * 1024), [&c, w](boost::system::error_code ec, std::size_t n) {
        w->pending = false;
        if (n > 0) c.buf->commit(n);
        if (w->done) {
            w->settled.cancel();
            return;
        }
        if (ec) {
            c.cancel_watched();
            return;
        }
        watch_client(c, w);
    });
}

// A written answer's blocks, freed as they leave; the head goes first.
asio::awaitable<bool> send_text_blocks(const ServerOptions& options, Conn& c, TextBlocks& blocks,
                                       const std::string& head) {
    AnswerWrites writes(options, c.socket(), blocks.held_by(), head.size() + blocks.size());
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(head));
    for (;;) {
        auto views = blocks.take(kBlocksPerWrite);
        if (views.empty()) break;
        for (auto v : views) bufs.push_back(asio::buffer(v.data(), v.size()));
        if (!co_await writes.write(c.stream, bufs)) co_return false;
        bufs.clear();
    }
    if (!bufs.empty() && !co_await writes.write(c.stream, bufs)) co_return false;
    co_return true;
}

asio::awaitable<bool> send_stream_body(Conn& c, BodyStream& stream, AnswerWrites& writes, Framing framing,
                                       std::optional<std::uint64_t> length, const OwnerKey& owner) {
    std::uint64_t sent = 0;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await bridge::await_task(stream.next(), owner);
        } catch (const std::exception& e) {
            // The head is out: cutting the connection is the only honest signal.
            http_log().error("response body failed after {} bytes: {}", sent, e.what());
            co_return false;
        }
        if (!chunk) break;
        if (chunk->empty()) continue;
        if (framing == Framing::Length && sent + chunk->size() > *length) {
            http_log().error("response body longer than its content-length");
            co_return false;
        }
        sent += chunk->size();
        bool ok = false;
        if (framing == Framing::Chunked) {
            char size_line[24];
            auto [p, _] = std::to_chars(size_line, size_line + 16, chunk->size(), 16);
            *p++ = '\r';
            *p++ = '\n';
            std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<std::size_t>(p - size_line)),
                                                   asio::buffer(*chunk), asio::buffer("\r\n", 2)};
            ok = co_await writes.write(c.stream, bufs);
        } else {
            ok = co_await writes.write(c.stream, asio::buffer(*chunk));
        }
        if (!ok) co_return false;
        stream.give_back(std::move(*chunk));
    }
    if (framing == Framing::Length && sent != *length) {
        http_log().error("response body shorter than its content-length ({} of {})", sent, *length);
        co_return false;
    }
    if (framing == Framing::Chunked) {
        if (!co_await writes.write(c.stream, asio::buffer("0\r\n\r\n", 5))) co_return false;
    }
    co_return framing != Framing::Close;
}

}  // namespace

asio::awaitable<bool> write_response(const ServerHandles& server, Conn& c, const Request& req, Response res,
                                     bool& keep_alive, bool may_watch) {
    const ServerOptions& options = server.options;
    const bool head = req.method == "HEAD";
    const bool bodiless = head || res.status < 200 || res.status == 204 || res.status == 304;
    // One answer at a time per connection: its head buffer is reused.
    std::string& out = c.head_buf;
    out.clear();

    if (auto* text = std::get_if<std::string>(&res.body)) {
        if (bodiless) {
            // HEAD keeps the length the router recorded for the GET body.
            build_head(out, res, Framing::None, 0, keep_alive, req.version, head);
            co_return !co_await write_all(c.stream, asio::buffer(out), options.write_stall_timeout);
        }
        build_head(out, res, Framing::Length, text->size(), keep_alive, req.version, false);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(*text)};
        co_return !co_await write_all(c.stream, bufs, options.write_stall_timeout);
    }

    std::shared_ptr<BodyStream> stream;
    std::optional<std::uint64_t> length;
    if (auto* file = std::get_if<FileBody>(&res.body)) {
        auto fs = std::make_shared<FileStream>(server.rt, *file);
        length = file->length;
        bool opened = true;
        try {
            if (!bodiless) co_await bridge::await_task(fs->open(), server.router.owner_of(req));
        } catch (const std::exception& e) {
            http_log().error("cannot open response file: {}", e.what());
            opened = false;
        }
        if (!opened) co_return co_await write_response(server, c, req, internal_error_response(), keep_alive);
        stream = std::move(fs);
    } else {
        stream = std::get<std::shared_ptr<BodyStream>>(res.body);
        if (auto cl = res.headers.get("content-length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (ec == std::errc() && p == cl->data() + cl->size()) length = n;
        }
    }

    if (bodiless) {
        build_head(out, res, Framing::None, 0, keep_alive, req.version, head);
        co_return !co_await write_all(c.stream, asio::buffer(out), options.write_stall_timeout);
    }

    Framing framing = Framing::Length;
    if (!length) {
        if (req.version >= 11) {
            framing = Framing::Chunked;
        } else {
            framing = Framing::Close;
            keep_alive = false;
        }
    }
    build_head(out, res, framing, length.value_or(0), keep_alive, req.version, false);
    // The blocks of a written answer are ready at once: they go out from
    // where they were written, a few to a write, the head with the first.
    if (auto* blocks = dynamic_cast<TextBlocks*>(stream.get());
        blocks && framing == Framing::Length && *length == blocks->size()) {
        co_return co_await send_text_blocks(options, c, *blocks, out);
    }
    // Waiting for the next chunk of a stream is not timed (no socket operation
    // is pending then); only each write is.
    AnswerWrites writes(options, c.socket(), stream->held_by(),
                        framing == Framing::Length ? std::optional(out.size() + *length) : std::nullopt);
    if (!co_await writes.write(c.stream, asio::buffer(out))) co_return false;
    std::shared_ptr<ClientWatch> watch;
    if (may_watch && stream->cancellable()) {
        watch = std::make_shared<ClientWatch>(c.strand);
        c.watched = stream;
        c.watched_cancelled = false;
        if (server.draining) c.cancel_watched();
        watch_client(c, watch);
    }
    // The watch's read must be over before the connection reads again.
    struct Unwatch {
        Conn& c;
        std::shared_ptr<ClientWatch>& w;
        asio::awaitable<void> operator()() {
            if (!w) co_return;
            w->done = true;
            c.watched.reset();
            if (w->pending) {
                beast::error_code ec;
                c.socket().cancel(ec);
                w->settled.expires_at(asio::steady_timer::time_point::max());
                co_await w->settled.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    } unwatch{c, watch};
    bool ok = co_await send_stream_body(c, *stream, writes, framing, length, server.router.owner_of(req));
    co_await unwatch();
    co_return ok;
}

}  // namespace pagelark::http::wire

// ---------------------------------------------------------------- body readers
// A body's reads at its pace: each read cut when the window of the pace runs
// out, with the connection left open so that the request can be answered;
// the readers a handler gets its body from, and a body dropped unread.

namespace pagelark::http::wire {

namespace bhttp = boost::beast::http;

namespace {

// A body left unread by its answer is read and dropped up to this size, so
// that the connection stays open as it would have; a larger one closes it.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;

}  // namespace

// Reads the socket directly: while an answer streams out, its writes use the
// stream's own deadline.
asio::awaitable<boost::system::error_code> paced_read(Conn& c, beast::flat_buffer& buf, Parser& p, BodyPace& pace,
                                                      bool wait_only, const MoveAsk* ask) {
    const std::size_t room = wait_only ? 0 : p.get().body().size;
    const auto began = std::chrono::steady_clock::now();
    // Waiting for the client's bytes of a body its handler has not yet seen,
    // the connection may be shed to make room; once shed it reads no more.
    const bool sheddable = c.lazy_body;
    if (sheddable && !c.ticket.set_stage(Stage::body, pace.on_pace(began))) co_return asio::error::connection_reset;
    const std::uint64_t gen = ++c.body_read_gen;
    c.body_timed_out = false;
    c.body_timer.expires_after(std::max(pace.left, std::chrono::steady_clock::duration::zero()));
    c.body_timer.async_wait([w = c.weak_from_this(), gen](boost::system::error_code ec) {
        if (ec) return;
        auto conn = w.lock();
        if (!conn || conn->body_read_gen != gen) return;
        conn->body_timed_out = true;
        boost::system::error_code ignored;
        conn->socket().cancel(ignored);
    });
    boost::system::error_code ec;
    std::size_t got = 0;
    if (wait_only) {
        // With nothing buffered the wait holds no read buffer: a held body
        // costs what has arrived of it.
        if (buf.size() == 0) buf.shrink_to_fit();
        auto [wec] = co_await c.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
        ec = wec;
    } else {
        buf.reserve(kReadBuffer);
        auto [rec, n] = co_await bhttp::async_read_some(c.socket(), buf, p, tuple_awaitable);
        ec = rec;
        got = room - p.get().body().size;
    }
    const bool shed = sheddable && !c.ticket.set_stage(Stage::served);
    ++c.body_read_gen;
    c.body_timer.cancel();
    if (shed) co_return asio::error::connection_reset;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (malformed_body(ec)) c.bad_body_framing = true;
    pace.record(got, std::chrono::steady_clock::now() - began);
    if (c.body_timed_out) co_return asio::error::timed_out;
    if (ec == asio::error::operation_aborted && ask && ask->asked) co_return asio::error::interrupted;
    co_return ec;
}

asio::awaitable<BodyOutcome> discard_body(const ServerOptions& options, Conn& c, beast::flat_buffer& buf, Parser& p,
                                          const Request& req) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    if (auto declared = p.content_length(); declared && *declared > kDiscardLimit) co_return BodyOutcome::TooLarge;
    if (!co_await send_continue(c, req, options)) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    BodyPace pace(options);
    std::array<char, 16 * 1024> sink;
    std::uint64_t total = 0;
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = sink.data();
        body.size = sink.size();
        auto ec = co_await paced_read(c, buf, p, pace);
        if (ec == asio::error::timed_out) co_return BodyOutcome::TimedOut;
        if (ec) co_return BodyOutcome::Failed;
        total += sink.size() - p.get().body().size;
        if (total > kDiscardLimit) co_return BodyOutcome::TooLarge;
    }
    co_return BodyOutcome::Ok;
}

// ---------------------------------------------------------------- pending body

struct PendingBody::Run {
    PendingBody* self;
    Request* req;
    std::exception_ptr error;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        PendingBody* s = self;
        asio::co_spawn(s->strand_, s->reader_(*req, s->policy_, *s->hold_),
                       [this, h](std::exception_ptr e, BodyOutcome o) {
                           error = e;
                           self->outcome_ = o;
                           h.resume();
                       });
    }
    void await_resume() const noexcept {}
};

PendingBody::PendingBody(Strand strand, BodyPolicy policy, Holder holder, Reader reader)
    : strand_(strand), policy_(policy), limit_(policy.limit), holder_(std::move(holder)), reader_(std::move(reader)) {}

Task<void> PendingBody::load(Request& req, BodyOwner owner, std::optional<std::uint64_t> cap) {
    started_ = true;
    if (cap && (!policy_.limit || *cap < *policy_.limit)) policy_.limit = cap;
    hold_.emplace(holder_(req, owner));
    Run run{this, &req, {}};
    co_await run;
    if (run.error) std::rethrow_exception(run.error);
    switch (outcome_) {
        case BodyOutcome::Ok:
            break;
        case BodyOutcome::TooLarge:
            req.body_too_large = true;
            break;
        case BodyOutcome::TimedOut:
            throw RejectResponse(body_timeout_response());
        case BodyOutcome::NoRoom:
            throw RejectResponse(body_memory_response(hold_->retry_after()));
        case BodyOutcome::Failed:
            if (req.client_gone) req.client_gone->set();
            throw BodyReadError("request body could not be read");
    }
}

// ---------------------------------------------------------------- streamed body

struct StreamedBody::Piece {
    StreamedBody* self;
    char* out;
    std::size_t cap;
    std::size_t got;
    std::exception_ptr error;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        asio::co_spawn(self->c_.strand, self->read_piece(out, cap), [this, h](std::exception_ptr e, std::size_t n) {
            error = e;
            got = n;
            h.resume();
        });
    }
    std::size_t await_resume() {
        if (error) std::rethrow_exception(error);
        return got;
    }
};

StreamedBody::StreamedBody(const ServerOptions& o, Conn& conn, beast::flat_buffer& b, Parser& parser,
                           const Request& r, std::optional<std::uint64_t> lim)
    : options_(o), c_(conn), buf_(b), p_(parser), req_(r), limit_(lim), pace_(o), continue_sent_(conn.strand) {}

Task<std::size_t> StreamedBody::read(char* out, std::size_t cap) {
    if (failed_ || timed_out_) throw BodyReadError("request body could not be read");
    if (cap == 0 || p_.is_done() || too_large_) co_return 0;
    Piece piece{this, out, cap, 0, {}};
    std::size_t n = co_await piece;
    if (failed_ || timed_out_)
        throw BodyReadError(timed_out_ ? "request body timed out" : "request body could not be read");
    co_return n;
}

bool StreamedBody::complete() const { return p_.is_done(); }

asio::awaitable<void> StreamedBody::settle_continue() {
    continued_ = true;
    while (continuing_) {
        continue_sent_.expires_at(asio::steady_timer::time_point::max());
        co_await continue_sent_.async_wait(tuple_awaitable);
    }
}

void StreamedBody::interrupt() {
    interrupted_ = true;
    if (in_flight_) {
        boost::system::error_code ignored;
        c_.socket().cancel(ignored);
    }
}

asio::awaitable<std::size_t> StreamedBody::read_piece(char* out, std::size_t cap) {
    if (!continued_) {
        continued_ = true;
        // Asked for only now that the handler wants the body.
        continuing_ = true;
        const bool sent = co_await send_continue(c_, req_, options_);
        continuing_ = false;
        continue_sent_.cancel();
        if (!sent) {
            failed_ = true;
            co_return 0;
        }
    }
    std::size_t got = 0;
    while (got == 0 && !p_.is_done() && !interrupted_) {
        auto& pb = p_.get().body();
        pb.data = out;
        pb.size = cap;
        in_flight_ = true;
        auto ec = co_await paced_read(c_, buf_, p_, pace_);
        in_flight_ = false;
        if (interrupted_) ec = asio::error::operation_aborted;
        if (ec == asio::error::timed_out) {
            timed_out_ = true;
            co_return 0;
        }
        if (ec) {
            failed_ = true;
            if (!interrupted_ && req_.client_gone) req_.client_gone->set();
            co_return 0;
        }
        got = cap - p_.get().body().size;
    }
    if (interrupted_) {
        failed_ = true;
        co_return 0;
    }
    total_ += got;
    if (limit_ && total_ > *limit_) {
        got -= static_cast<std::size_t>(total_ - *limit_);
        total_ = *limit_;
        too_large_ = true;
    }
    co_return got;
}

}  // namespace pagelark::http::wire

// ---------------------------------------------------------------- body admission
// A request body taken in: charged to its owner's share before it is read,
// held in memory or in a spool file, waiting for room (giving way to bodies
// that keep their pace), and the lines of a body refused or cut.

namespace pagelark::http::wire {

namespace {

// A descriptor a connection holds besides its socket (a spool file), counted
// against the bound while it is held.
struct ExtraDescriptor {
    explicit ExtraDescriptor(ConnectionBound::Ticket t) : ticket(std::move(t)) { ticket.add_descriptor(1); }
    ~ExtraDescriptor() { ticket.add_descriptor(-1); }
    ExtraDescriptor(const ExtraDescriptor&) = delete;
    ExtraDescriptor& operator=(const ExtraDescriptor&) = delete;
    ConnectionBound::Ticket ticket;
};

// Past this a body for memory goes to a temporary file first.
constexpr std::uint64_t kSpoolAbove = 16ull << 20;
// A body without a length takes room in its spool file this far ahead.
constexpr std::uint64_t kSpoolStep = 8ull << 20;

std::string arrived_text(std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    if (!declared) return fmt::format("{} bytes arrived, no length announced", arrived);
    return fmt::format("{} of {} bytes arrived", arrived, *declared);
}

std::string bound_text(BodyBudget::Bound bound, bool anonymous) {
    switch (bound) {
        case BodyBudget::Bound::share:
            return anonymous ? "its address's share of the memory for bodies"
                             : "its user's share of the memory for bodies";
        case BodyBudget::Bound::anonymous:
            return "the memory for bodies of callers without a sign-in";
        case BodyBudget::Bound::spool_share:
            return anonymous ? "the spool files of callers without a sign-in" : "its user's share of spool files";
        case BodyBudget::Bound::spool_total:
            return "the spool files of all bodies";
        case BodyBudget::Bound::disk:
            return "the free space kept on the data directory";
        case BodyBudget::Bound::gave_way:
            return "the spool files";
        default:
            return "the memory for all bodies";
    }
}

// The line of a body refused with 503 for `refusal`, when it held `had`
// and needed `bytes`.
void log_refusal(const Request& req, const BodyBudget::Hold& hold, const BodyBudget::Refusal& refusal,
                 std::uint64_t had, std::uint64_t bytes) {
    const std::string bound = bound_text(refusal.bound, hold.anonymous());
    if (refusal.never_fits && refusal.bound == BodyBudget::Bound::disk) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than the room of spool "
                        "files that the free space kept on the data directory leaves ({} bytes)",
                        route_text(req), hold.owner(), bytes, refusal.bound_bytes);
    } else if (refusal.never_fits) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than {} ({} bytes)",
                        route_text(req), hold.owner(), bytes, bound, refusal.bound_bytes);
    } else {
        // A full share is its owner's doing; a full budget is everyone's.
        const bool own = refusal.bound == BodyBudget::Bound::share ||
                         (refusal.bound == BodyBudget::Bound::spool_share && !hold.anonymous());
        const auto level = own ? spdlog::level::info : spdlog::level::warn;
        http_log().log(level,
                       "request body refused with 503 on {} ({}): {} ({} bytes) had no room for it in time; it holds "
                       "{} bytes and needs {}",
                       route_text(req), hold.owner(), bound, refusal.bound_bytes, had, bytes);
    }
}

bool expects_continue(const Request& req) {
    const auto expect = req.header("expect");
    return expect && iequals(*expect, "100-continue");
}

// Raises `hold` to `bytes` (in memory, or with `spooled` in its spool
// file), waiting until `deadline` for room; a refusal is logged with its
// cause.
asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req,
                                    bool spooled = false, const std::atomic<double>* shown = nullptr,
                                    const Event* ends = nullptr, std::optional<std::uint64_t> least = std::nullopt) {
    const std::uint64_t had = spooled ? hold.spooled() : hold.in_memory();
    // Within the room now, for the early return and the refusal's line; the
    // budget reads the room again as it checks the ask.
    const std::uint64_t asked = bytes;
    if (least) bytes = budget.within_room(bytes, *least);
    if (had >= bytes) co_return true;
    const auto wait = deadline - std::chrono::steady_clock::now();
    const Event* stop = ends ? ends : req.client_gone.get();
    // Two statements: g++ 12 destroys a task that a conditional gives to
    // co_await twice (as AddressSanitizer shows).
    BodyBudget::Refusal refusal;
    if (spooled) {
        refusal = co_await bridge::await_task(budget.raise_spooled(hold, rt, wait, asked, stop, shown, least));
    } else {
        refusal = co_await bridge::await_task(budget.raise(hold, rt, wait, bytes, stop));
    }
    if (!refusal) co_return true;
    if (refusal.bound == BodyBudget::Bound::stopped) {
        // No one is left to answer: the wait gives its place up, quietly.
        if (req.client_gone && req.client_gone->is_set())
            http_log().debug("request body on {} ({}) gave up its wait for room: its client has gone",
                             route_text(req), hold.owner());
        co_return false;
    }
    log_refusal(req, hold, refusal, had, bytes);
    co_return false;
}

// The first `n` bytes of a body read in pieces, as one string; each piece
// goes as it is copied (the string's pages are touched only as it fills).
std::string join_pieces(std::vector<std::string>& pieces, std::uint64_t n) {
    if (pieces.size() == 1) {
        pieces[0].resize(static_cast<std::size_t>(n));
        return std::move(pieces[0]);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (auto& piece : pieces) {
        const std::size_t take = std::min<std::size_t>(piece.size(), static_cast<std::size_t>(n) - out.size());
        out.append(piece, 0, take);
        std::string().swap(piece);
    }
    return out;
}

// A body for memory is read in pieces of this size, each charged before a
// byte is read into it: a body holds what has arrived and at most one piece
// more, and is charged for that.
constexpr std::uint64_t kBodyPiece = 64 * 1024;
// The first piece of a body, this large, is read without a charge: the
// connection holds that much anyway (its request head may be far larger), and
// a sign-in of a few hundred bytes never waits behind other callers' bodies.
constexpr std::uint64_t kFreeBody = 8 * 1024;

}  // namespace


// A body waiting for room in its spool file: the pace it has shown, for
// the bodies that may give way to it (`pace_now`, on the connection's
// strand, followed in `shown` while it waits), and, while it still holds
// its first pieces in memory, the ask to let go of them, which ends its
// wait.
struct SpoolWait {
    std::function<double()> pace_now;
    std::atomic<double> shown{0};
    std::shared_ptr<MoveAsk> moving;
    // `100 Continue` sent while it waited: a client that asks for it shows
    // its pace only once asked for its body.
    bool continued = false;
};

namespace {

// Offers `ask` to the budget's callers on any thread: once asked, the
// connection's read is cancelled on its strand, unless the connection has
// gone on to another ask by then.
void ask_to_stop_reading(const std::shared_ptr<MoveAsk>& ask, const std::weak_ptr<Conn>& conn, Strand strand) {
    ask->asked = true;
    asio::post(strand, [ask, conn] {
        auto c = conn.lock();
        if (!c || c->move_ask != ask) return;
        boost::system::error_code ignored;
        c->socket().cancel(ignored);
    });
}

// While a body waits for room in its spool file (until `done`, on the
// connection's strand; `wait` is not touched after): its shown pace kept at
// the best seen, and `ends` set once its client has gone or it is asked to
// let go of its memory, or (`ask_by`, setting `ask_now`) when its client
// waits for `100 Continue` to send it.
asio::awaitable<void> follow_spool_wait(std::shared_ptr<Conn> c, std::shared_ptr<bool> done, SpoolWait* wait,
                                        std::shared_ptr<Event> gone, std::shared_ptr<Event> ends,
                                        std::optional<std::chrono::steady_clock::time_point> ask_by,
                                        std::shared_ptr<bool> ask_now) {
    asio::steady_timer timer(c->strand);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(tuple_awaitable);
        if (*done) co_return;
        wait->shown.store(std::max(wait->shown.load(), wait->pace_now()));
        if ((gone && gone->is_set()) || (wait->moving && wait->moving->asked)) ends->set();
        if (ask_by && std::chrono::steady_clock::now() >= *ask_by) {
            *ask_now = true;
            ends->set();
        }
    }
}

// Without the process's floor (a server alone, in tests): one of its own
// over the spool folder.
std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
    DiskFloor::Options fo;
    fo.roots.push_back({router.temp_dir(), "the spool folder"});
    fo.floor = o.body_spool_free_floor;
    return std::make_shared<DiskFloor>(std::move(fo));
}

}  // namespace

asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options) {
    if (expects_continue(req)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

BodyIntake::BodyIntake(ServerHandles server, std::shared_ptr<DiskFloor> floor)
    : server_(server),
      floor_(floor ? std::move(floor) : own_floor(server.router, server.options)),
      budget_(BodyBudgetLimits{server.options.body_memory_budget, server.options.body_user_memory,
                               server.options.body_anonymous_memory, server.options.body_address_memory,
                               server.options.body_spool_total, server.options.body_user_spool, floor_->floor(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(server.options.body_rate_window) /
                                   4},
              floor_) {}

BodyBudget::Hold BodyIntake::hold_for(const Request& req, BodyOwner owner) {
    if (owner.user_id) return budget_.for_user(*owner.user_id);
    return budget_.for_address(client_of(req, server_.options));
}

std::string BodyIntake::address_owner(const Request& req) const {
    return "address " + address_share_key(client_of(req, server_.options));
}

asio::awaitable<void> BodyIntake::look_at_disk() {
    if (floor_->due()) {
        // A plain pointer: g++ 12 may destroy what a lambda given to
        // co_await holds twice. The server holds the floor for its life.
        DiskFloor* f = floor_.get();
        co_await bridge::on_blocking_pool(server_.rt, [f] { f->look(); });
    }
    budget_.disk_room(floor_->spool_room());
}

void BodyIntake::watch_spool() {
    if (spool_watch_.exchange(true)) return;
    asio::co_spawn(server_.rt.io(0).get_executor(), spool_ticks(shared_from_this()), asio::detached);
}

// A parameter, not a capture: the frame keeps what it names.
asio::awaitable<void> BodyIntake::spool_ticks(std::shared_ptr<BodyIntake> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(tuple_awaitable);
        co_await self->look_at_disk();
        self->budget_.make_way();
        if (self->budget_.spool_waiting() > 0) continue;
        self->spool_watch_ = false;
        // One that began to wait just now found the watch running.
        if (self->budget_.spool_waiting() == 0 || self->spool_watch_.exchange(true)) break;
    }
}

asio::awaitable<bool> BodyIntake::spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
                                             std::chrono::steady_clock::time_point deadline, const Request& req,
                                             SpoolWait& wait, std::optional<std::uint64_t> least) {
    if (hold.spooled() >= bytes) co_return true;
    co_await look_at_disk();
    watch_spool();
    for (;;) {
        wait.shown.store(std::max(wait.shown.load(), wait.pace_now()));
        auto done = std::make_shared<bool>(false);
        struct Done {
            std::shared_ptr<bool> done;
            ~Done() { *done = true; }
        } stop_following{done};
        auto ends = std::make_shared<Event>();
        if ((req.client_gone && req.client_gone->is_set()) || (wait.moving && wait.moving->asked)) ends->set();
        // A client waiting for `100 Continue` would show nothing of its pace
        // for all of its wait, and no slower body would give way to it: it
        // is asked for its body once it has waited a quarter of a pace span,
        // and shows its pace as that comes.
        std::optional<std::chrono::steady_clock::time_point> ask_by;
        if (!wait.continued && expects_continue(req))
            ask_by = std::chrono::steady_clock::now() + budget_.limits().pace_span / 4;
        auto ask_now = std::make_shared<bool>(false);
        asio::co_spawn(c.strand,
                       follow_spool_wait(c.shared_from_this(), done, &wait, req.client_gone, ends, ask_by, ask_now),
                       asio::detached);
        const bool room = co_await hold_at_least(budget_, hold, bytes, server_.rt, deadline, req, true, &wait.shown,
                                                 ends.get(), least);
        if (room || !*ask_now || (req.client_gone && req.client_gone->is_set()) ||
            (wait.moving && wait.moving->asked) || hold.spooled() >= bytes)
            co_return room;
        if (!co_await send_continue(c, req, server_.options)) co_return false;
        wait.continued = true;
    }
}

void BodyIntake::log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace,
                              std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    const std::string address = address_share_key(client_of(req, server_.options));
    const auto lines = lines_.admit(pace.by_hold ? "408 held" : "408 rate", address);
    if (!lines) return;
    const auto secs = pace.window_ms / 1000.0;
    if (pace.by_hold) {
        http_log().info("request body cut with 408 on {} ({}): it holds {} bytes of memory and came at less than {} "
                        "bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.held, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    } else {
        http_log().info("request body cut with 408 on {} ({}): it came at less than {} bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    }
}

// One body's read, in its steps: its room taken before it is asked for,
// its pieces read into memory, and (large, or moved out of memory) its bytes
// streamed to a spool file and read back. What each step leaves for the
// next is kept here.
class BodyIntake::Read {
public:
    Read(BodyIntake& in, Conn& c, beast::flat_buffer& buf, Parser& p, Request& req, const BodyPolicy& policy,
         BodyBudget::Hold& hold)
        : in_(in),
          budget_(in.budget_),
          options_(in.server_.options),
          c_(c),
          buf_(buf),
          p_(p),
          req_(req),
          policy_(policy),
          hold_(hold),
          declared_(p.content_length()),
          spools_when_large_(!policy.limit || *policy.limit > kSpoolAbove),
          pace_(options_) {
        spool_wait_.pace_now = [this] { return pace_shown(); };
    }
    ~Read() { stop_asking(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    asio::awaitable<BodyOutcome> run() {
        if (p_.is_done()) co_return BodyOutcome::Ok;
        if (policy_.limit && declared_ && *declared_ > *policy_.limit) co_return BodyOutcome::TooLarge;
        if (!co_await take_room_first()) co_return BodyOutcome::NoRoom;
        if (!spool_wait_.continued && !co_await send_continue(c_, req_, options_)) co_return BodyOutcome::Failed;
        c_.stream.expires_never();
        // A body announced past kSpoolAbove goes to its spool file from the start.
        bool spool = policy_.to_file || (declared_ && *declared_ > kSpoolAbove && spools_when_large_);
        if (!spool) {
            if (auto done = co_await read_into_memory()) co_return *done;
        }
        co_return co_await read_through_spool_file();
    }

private:
    // The pace it has shown, for bodies that may give way to it while it
    // waits for room in its spool file: what it has sent (read, or waiting
    // on the socket) since its head came, over a quarter of a pace span at
    // least. A bare head shows none, and waits its turn.
    double pace_shown() {
        boost::system::error_code ec;
        const std::size_t waiting = c_.socket().available(ec);
        const auto sent = static_cast<double>(total_ + buf_.size() + (ec ? 0 : waiting));
        const auto least = std::chrono::duration<double>(budget_.limits().pace_span).count() / 4;
        return sent / std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count(), least);
    }
    std::chrono::steady_clock::time_point room_by() const {
        return std::chrono::steady_clock::now() + options_.body_rate_window;
    }
    // Without a length, a body takes room in its spool file as it grows, a
    // step ahead of what has come (at least what it needs now), up to all its
    // route may bring within its user's share: so one user's bodies share
    // that share rather than the first holding all of it.
    std::uint64_t unlengthed_room(std::uint64_t need) const {
        const auto cap = std::min(policy_.limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                  budget_.limits().spool_per_user);
        return std::max(need, std::min(cap, need + kSpoolStep));
    }
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    std::uint64_t next_piece(std::uint64_t most) const {
        if (declared_) most = std::min(most, *declared_ - total_);
        if (policy_.limit) most = std::min(most, *policy_.limit + 1 - total_);
        return std::max<std::uint64_t>(most, 1);
    }
    BodyOutcome too_slow() {
        in_.log_too_slow(req_, hold_.owner(), pace_, total_, declared_);
        return BodyOutcome::TimedOut;
    }
    std::string arrived() const { return arrived_text(total_, declared_); }

    // Before a byte is asked for. One that could never be held is refused
    // (read, it would only be refused at the end); one for a spool file
    // takes its whole room there (without a length, a first step of it):
    // the bodies let in can finish, and one that finds none waits its turn,
    // or is refused, before it is sent.
    asio::awaitable<bool> take_room_first() {
        if (declared_) {
            const bool spooled = policy_.to_file || (*declared_ > kSpoolAbove && spools_when_large_);
            if (spooled) co_await in_.look_at_disk();
            if (auto refusal = budget_.never_fits(hold_, *declared_, !policy_.to_file, spooled)) {
                hold_.refused(refusal);
                log_refusal(req_, hold_, refusal, 0, *declared_);
                co_return false;
            }
            if (spooled && !co_await in_.spool_room(c_, hold_, *declared_, room_by(), req_, spool_wait_))
                co_return false;
        } else if (policy_.to_file) {
            co_await in_.look_at_disk();
            if (!co_await in_.spool_room(c_, hold_, unlengthed_room(0), room_by(), req_, spool_wait_, 0))
                co_return false;
        }
        co_return true;
    }

    // A signed-in body in memory may be asked to move to a spool file, once
    // it holds more than its free first piece.
    void offer_to_move() {
        ask_ = std::make_shared<MoveAsk>();
        c_.move_ask = ask_;
        hold_.offer_move([ask = ask_, w = c_.weak_from_this(), strand = c_.strand](BodyBudget::Bound bound) {
            ask->bound = bound;
            ask_to_stop_reading(ask, w, strand);
        });
    }
    void stop_asking() {
        if (!ask_) return;
        hold_.withdraw_move();
        c_.move_ask.reset();
        ask_.reset();
    }

    // Pieces added as the bytes arrive, never for the length announced up
    // front: a client may announce a large body and send none. A signed-in
    // body never waits for memory while it arrives: one that finds no room,
    // or that is asked to make room for others, goes on in a spool file (and
    // is read back once whole), so that slow bodies cannot keep others out.
    // None: it goes on in a spool file.
    asio::awaitable<std::optional<BodyOutcome>> read_into_memory() {
        const bool may_move = !hold_.anonymous();
        while (!p_.is_done()) {
            if (ask_ && ask_->asked) {
                const auto bound = ask_->bound.load();
                moved_ = fmt::format("other bodies waited for room in {} ({} bytes)", bound_text(bound, false),
                                     bound == BodyBudget::Bound::share ? budget_.limits().per_user
                                                                       : budget_.limits().total);
                co_return std::nullopt;
            }
            if (pieces_.empty() || fill_ == pieces_.back().size()) {
                const std::uint64_t step = next_piece(pieces_.empty() ? kFreeBody : kBodyPiece);
                if (total_ + step > kSpoolAbove && spools_when_large_) co_return std::nullopt;
                if (total_ + step > kFreeBody) {
                    if (may_move && !ask_) offer_to_move();
                    // Nothing is charged before the bytes are there.
                    if (buf_.size() == 0) {
                        auto ec = co_await paced_read(c_, buf_, p_, pace_, true, ask_.get());
                        if (ec == asio::error::timed_out) co_return too_slow();
                        if (ec == asio::error::interrupted) continue;
                        if (ec) co_return BodyOutcome::Failed;
                    }
                    if (may_move) {
                        auto refusal = co_await bridge::await_task(budget_.raise(
                            hold_, in_.server_.rt, std::chrono::steady_clock::duration::zero(), total_ + step));
                        if (refusal.never_fits) {
                            log_refusal(req_, hold_, refusal, hold_.in_memory(), total_ + step);
                            co_return BodyOutcome::NoRoom;
                        }
                        if (refusal) {
                            moved_ = fmt::format("{} ({} bytes) had no room for it", bound_text(refusal.bound, false),
                                                 refusal.bound_bytes);
                            co_return std::nullopt;
                        }
                    } else if (!co_await hold_at_least(budget_, hold_, total_ + step, in_.server_.rt, room_by(),
                                                       req_)) {
                        co_return BodyOutcome::NoRoom;
                    }
                }
                pieces_.emplace_back(static_cast<std::size_t>(step), '\0');
                fill_ = 0;
            }
            auto& body = p_.get().body();
            body.data = pieces_.back().data() + fill_;
            body.size = pieces_.back().size() - fill_;
            std::size_t room = body.size;
            auto ec = co_await paced_read(c_, buf_, p_, pace_, false, ask_.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec && ec != asio::error::interrupted) co_return BodyOutcome::Failed;
            const std::size_t got = room - p_.get().body().size;
            fill_ += got;
            total_ += got;
            // Only a caller without a sign-in must turn over what it holds;
            // a signed-in body at the minimum rate stays within its user's share.
            if (hold_.anonymous()) pace_.held = total_;
            if (policy_.limit && total_ > *policy_.limit) {
                req_.body = join_pieces(pieces_, *policy_.limit);
                co_return BodyOutcome::TooLarge;
            }
        }
        stop_asking();
        req_.body = join_pieces(pieces_, total_);
        hold_.keep(total_);
        co_return BodyOutcome::Ok;
    }

    // Streamed to a temporary file on the blocking pool, 64 KiB at a time:
    // bodies the route takes as a file, and bodies for memory that are large
    // or moved out of it, which are read back into a buffer of their exact
    // size at the end (growing a buffer would hold the old and the new one
    // at once). What goes into the file is charged to the spool files'
    // budget before it is written; the file goes when this returns (or,
    // taken as a file, with the request), its room just before it: counted
    // the other way round, a look between the two would see the file's bytes
    // free and still count them as held by the spool.
    asio::awaitable<BodyOutcome> read_through_spool_file() {
        std::shared_ptr<TempFile> file;
        struct SpoolRoom {
            BodyBudget::Hold& hold;
            bool kept = false;
            ~SpoolRoom() {
                if (!kept) hold.drop_spool();
            }
        } spool_room_held{hold_};
        const int fd = co_await open_spool_file(file);
        if (fd < 0) co_return BodyOutcome::Failed;
        const ExtraDescriptor spool_descriptor(c_.ticket);
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};
        if (auto failed = co_await move_pieces_to(fd)) co_return *failed;
        if (auto failed = co_await stream_to(fd)) co_return *failed;
        hold_.trim_spool(total_);
        if (policy_.to_file) {
            req_.body_file = file->path();
            req_.body_file_owner = std::move(file);
            spool_room_held.kept = true;
            co_return BodyOutcome::Ok;
        }
        const auto outcome = co_await read_back(fd);
        if (outcome == BodyOutcome::Ok) file.reset();
        co_return outcome;
    }

    // The descriptor of a new spool file (-1: none could be made).
    asio::awaitable<int> open_spool_file(std::shared_ptr<TempFile>& file) {
        int fd = -1;
        try {
            const auto& dir = in_.server_.router.temp_dir();
            file = co_await bridge::on_blocking_pool(in_.server_.rt,
                                                     [&dir] { return std::make_shared<TempFile>(TempFile::create(dir)); });
            const std::string& path = file->path();
            fd = co_await bridge::on_blocking_pool(in_.server_.rt,
                                                   [&path] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
        } catch (const std::exception& e) {
            http_log().error("cannot create a spool file for a request body: {}", e.what());
        }
        co_return fd;
    }

    // 0, or the errno of a failed write.
    asio::awaitable<int> write_out(int fd, const char* data, std::size_t n) {
        return bridge::on_blocking_pool(in_.server_.rt, [fd, data, n] {
            std::size_t off = 0;
            while (off < n) {
                ssize_t w = ::write(fd, data + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return errno;
                if (w == 0) return EIO;
                off += static_cast<std::size_t>(w);
            }
            return 0;
        });
    }
    // A full volume is a refusal like the floor's (503); anything else ends
    // the connection.
    BodyOutcome write_failed(int err) {
        if (is_full_volume_error(err)) {
            const BodyBudget::Refusal refusal{BodyBudget::Bound::disk, in_.floor_->floor(), false,
                                              BodyBudget::retry_spread(5)};
            hold_.refused(refusal);
            log_refusal(req_, hold_, refusal, hold_.spool_written(), hold_.spooled());
            return BodyOutcome::NoRoom;
        }
        http_log().error("cannot write a request body to its spool file on {} ({}): {}", route_text(req_),
                         hold_.owner(), std::generic_category().message(err));
        return BodyOutcome::Failed;
    }
    BodyOutcome gave_way(std::string_view to_what, std::string_view holding) {
        const BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
        hold_.refused(refusal);
        http_log().info("request body refused with 503 on {} ({}): it gave way to {}; it holds {}, {}",
                        route_text(req_), hold_.owner(), to_what, holding, arrived());
        return BodyOutcome::NoRoom;
    }

    // A body moved out of memory keeps its pieces there until they are
    // written, within one window for all of them. Its room at once, with its
    // first piece: with a length, all of it; without, what is in memory and
    // a step more. Its pieces held in memory meanwhile, it gives way when
    // asked to let go of them while it waits (a body let in before it being
    // read back); moved out of memory because it was asked to, it gives way
    // at once if it finds no room: waiting, it would hold that memory from
    // the body that asked, which may be the one holding the room.
    asio::awaitable<std::optional<BodyOutcome>> move_pieces_to(int fd) {
        const auto move_by = room_by();
        std::uint64_t written = 0;
        if (!pieces_.empty()) co_await in_.look_at_disk();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const std::size_t n = i + 1 == pieces_.size() ? fill_ : pieces_[i].size();
            if (n == 0) continue;
            const std::uint64_t room =
                declared_ ? std::max<std::uint64_t>(*declared_, written + n) : unlengthed_room(total_);
            const auto least = declared_ ? std::nullopt : std::optional<std::uint64_t>(total_);
            spool_wait_.moving = ask_;
            if (!co_await in_.spool_room(c_, hold_, room, move_by, req_, spool_wait_, least)) {
                if (spool_wait_.moving && spool_wait_.moving->asked) {
                    const auto bound = ask_->bound.load();
                    co_return gave_way(
                        fmt::format("bodies that waited for room in {} ({} bytes) while it waited for room in the "
                                    "spool files",
                                    bound_text(bound, false),
                                    bound == BodyBudget::Bound::share ? budget_.limits().per_user
                                                                      : budget_.limits().total),
                        fmt::format("{} bytes in memory", hold_.in_memory()));
                }
                co_return BodyOutcome::NoRoom;
            }
            spool_wait_.moving.reset();
            if (int err = co_await write_out(fd, pieces_[i].data(), n)) co_return write_failed(err);
            hold_.wrote(n);
            written += n;
            std::string().swap(pieces_[i]);
        }
        pieces_.clear();
        if (!moved_.empty()) {
            http_log().info("request body moved to a spool file on {} ({}): {}; it held {} bytes in memory",
                            route_text(req_), hold_.owner(), moved_, hold_.in_memory());
        }
        stop_asking();
        hold_.moved_to_spool();
        pace_.held = 0;
        co_return std::nullopt;
    }

    // The rest as it arrives, its room growing ahead of it. Meanwhile it may
    // be asked to give way to a body that finds no room (its read is cut
    // short then).
    asio::awaitable<std::optional<BodyOutcome>> stream_to(int fd) {
        auto give_way = std::make_shared<MoveAsk>();
        c_.move_ask = give_way;
        hold_.offer_give_way([give_way, w = c_.weak_from_this(),
                              strand = c_.strand] { ask_to_stop_reading(give_way, w, strand); },
                             total_, declared_ ? std::optional<std::uint64_t>(*declared_) : std::nullopt);
        struct StopGiveWay {
            Conn& c;
            BodyBudget::Hold& hold;
            const std::shared_ptr<MoveAsk>& ask;
            ~StopGiveWay() {
                hold.withdraw_give_way();
                if (c.move_ask == ask) c.move_ask.reset();
            }
        } stop_give_way{c_, hold_, give_way};
        auto gave_way_to_spool = [&] {
            return gave_way("a body that found no room in the spool files",
                            fmt::format("{} bytes there", hold_.spooled()));
        };
        std::vector<char> chunk(kFileChunkSize);
        while (!p_.is_done()) {
            if (give_way->asked) co_return gave_way_to_spool();
            const std::uint64_t need = total_ + next_piece(chunk.size());
            if (hold_.spooled() < need) {
                // Waiting to grow, it may be asked to give way to the others
                // that wait so, should none of them move.
                spool_wait_.moving = give_way;
                const bool room =
                    co_await in_.spool_room(c_, hold_, declared_ ? need : unlengthed_room(need), room_by(), req_,
                                            spool_wait_, declared_ ? std::nullopt : std::optional(need));
                spool_wait_.moving.reset();
                if (give_way->asked) co_return gave_way_to_spool();
                if (!room) co_return BodyOutcome::NoRoom;
            }
            auto& body = p_.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            // Time spent writing to disk is ours, not the client's: the pace
            // counts the socket reads only.
            auto ec = co_await paced_read(c_, buf_, p_, pace_, false, give_way.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec == asio::error::interrupted) co_return gave_way_to_spool();
            if (ec) co_return BodyOutcome::Failed;
            std::size_t got = chunk.size() - p_.get().body().size;
            total_ += got;
            hold_.progress(total_);
            if (policy_.limit && total_ > *policy_.limit) co_return BodyOutcome::TooLarge;
            if (got == 0) continue;
            if (int err = co_await write_out(fd, chunk.data(), got)) co_return write_failed(err);
            hold_.wrote(got);
        }
        hold_.withdraw_give_way();
        co_return std::nullopt;
    }

    // Read back under the memory budget again, the file still held; waiting
    // for room asks bodies still arriving in memory to move out.
    asio::awaitable<BodyOutcome> read_back(int fd) {
        if (!co_await hold_at_least(budget_, hold_, total_, in_.server_.rt, room_by(), req_))
            co_return BodyOutcome::NoRoom;
        std::string whole(static_cast<std::size_t>(total_), '\0');
        bool read_back = co_await bridge::on_blocking_pool(in_.server_.rt, [fd, &whole] {
            std::size_t off = 0;
            while (off < whole.size()) {
                ssize_t r = ::pread(fd, whole.data() + off, whole.size() - off, static_cast<off_t>(off));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                off += static_cast<std::size_t>(r);
            }
            return true;
        });
        if (!read_back) {
            http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(req_),
                             hold_.owner());
            co_return BodyOutcome::Failed;
        }
        req_.body = std::move(whole);
        co_return BodyOutcome::Ok;
    }

    BodyIntake& in_;
    BodyBudget& budget_;
    const ServerOptions& options_;
    Conn& c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    Request& req_;
    const BodyPolicy& policy_;
    BodyBudget::Hold& hold_;
    const boost::optional<std::uint64_t> declared_;
    // Past kSpoolAbove a body for memory goes to a spool file, and is read back.
    const bool spools_when_large_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    BodyPace pace_;
    std::uint64_t total_ = 0;
    SpoolWait spool_wait_;
    // The pieces of a body for memory; the last holds `fill_` bytes.
    std::vector<std::string> pieces_;
    std::size_t fill_ = 0;
    // The ask to move to a spool file, and why it went, for the log line.
    std::shared_ptr<MoveAsk> ask_;
    std::string moved_;
};

asio::awaitable<BodyOutcome> BodyIntake::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                   const BodyPolicy& policy, BodyBudget::Hold& hold) {
    Read read(*this, c, buf, p, req, policy, hold);
    co_return co_await read.run();
}

asio::awaitable<BodyOutcome> BodyIntake::read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                        Request& req, const BodyPolicy& policy,
                                                        BodyBudget::Hold& hold) {
    // A body that a signed-in caller's request reads once its sign-in is
    // known is that request being served: its user's share and the pace
    // bound it, and it is never shed. Only a body of a caller without a
    // sign-in may make room while it waits for its bytes.
    c->lazy_body = hold.anonymous();
    struct Done {
        Conn& c;
        ~Done() { c.lazy_body = false; }
    } done{*c};
    co_return co_await read_body(*c, buf, p, req, policy, hold);
}

}  // namespace pagelark::http::wire

// ---------------------------------------------------------------- connection loop
// A connection's life: its request head read, the body's admission set up,
// the request routed, the answer written, and the next request, until it
// closes.

namespace pagelark::http {

namespace wire {

namespace {

namespace bhttp = boost::beast::http;

bool is_quiet_error(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// The last chunk is seen once its whole trailer is buffered, and before the
// trailer's fields are parsed; its extensions lie in the buffer, where the
// line goes on. The parser keeps a reference: it must outlive the parser.
auto trailer_bound(const beast::flat_buffer& buf, std::size_t max) {
    return [&buf, max](std::uint64_t size, beast::string_view ext, boost::system::error_code& ec) {
        if (size != 0) return;
        const char* begin = static_cast<const char*>(buf.data().data());
        const char* end = begin + buf.size();
        if (ext.data() < begin || ext.data() > end) return;
        if (!trailer_fits({ext.data(), static_cast<std::size_t>(end - ext.data())}, max))
            ec = bhttp::error::header_limit;
    };
}

// The request head, read whole before it is parsed: its lines are counted as
// its bytes arrive, so that a head of too many costs no more than its reads.
asio::awaitable<boost::system::error_code> read_head(Conn& c, beast::flat_buffer& buf, Parser& p,
                                                     const ServerOptions& o, HeadLines lines) {
    for (;;) {
        const auto state = lines.scan({static_cast<const char*>(buf.data().data()), buf.size()});
        if (state == HeadLines::State::too_many) co_return bhttp::error::header_limit;
        if (state == HeadLines::State::whole) break;
        if (buf.size() >= o.header_limit) co_return bhttp::error::header_limit;
        auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(kReadBuffer), tuple_awaitable);
        if (ec == asio::error::eof) co_return buf.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        if (ec) co_return ec;
        buf.commit(n);
    }
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buf, p, tuple_awaitable);
    co_return ec;
}

// A head already whole in the buffer (most are, from the first read) is
// parsed here: no read of its own to wait for. Parsed as the head's read
// parses it; none when more bytes are needed.
std::optional<boost::system::error_code> parse_buffered_head(beast::flat_buffer& buf, Parser& p, HeadLines& lines) {
    const auto state = lines.scan({static_cast<const char*>(buf.data().data()), buf.size()});
    if (state == HeadLines::State::too_many) return bhttp::error::header_limit;
    if (state != HeadLines::State::whole) return std::nullopt;
    boost::system::error_code ec;
    buf.consume(p.put(buf.data(), ec));
    if (ec == bhttp::error::need_more) return std::nullopt;
    return ec;
}

asio::awaitable<void> close_connection(std::shared_ptr<Conn> c, bool linger) {
    boost::system::error_code ec;
    c->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && c->socket().is_open()) {
        // Read what the client still sends (up to a bound) so that closing
        // with unread data does not reset the connection before the client
        // has read our answer.
        c->stream.expires_after(std::chrono::seconds(2));
        std::vector<char> sink(16 * 1024);
        std::uint64_t drained = 0;
        while (drained < 64ull * 1024 * 1024) {
            auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (rec) break;
            drained += n;
        }
    }
    c->stream.close();
}

// While a request is served, the connection watches whether its client is
// still there, and sets the request's client_gone once it has closed or
// reset, so that waits on its behalf end. It reads nothing: what the client
// sends meanwhile (the body, a pipelined request) stays on the socket for
// the readers that take it. A readiness wait sleeps while nothing comes; with
// unread bytes waiting it looks again every kGoneLook instead.
constexpr auto kGoneLook = std::chrono::milliseconds(50);

struct GoneWatch : std::enable_shared_from_this<GoneWatch> {
    GoneWatch(std::shared_ptr<Conn> conn, std::shared_ptr<Event> ev) : c(std::move(conn)), gone(std::move(ev)) {}
    std::shared_ptr<Conn> c;
    std::shared_ptr<Event> gone;
    // Made when unread bytes first make it look again: most requests end
    // before that, and a timer is not free to make.
    std::optional<asio::steady_timer> timer;
    bool done = false;

    void start() { wait(); }
    // The pending readiness wait ends with the next byte or the close; it
    // finds the watch done then.
    void stop() {
        done = true;
        if (timer) timer->cancel();
    }
    void wait() {
        c->socket().async_wait(tcp::socket::wait_read,
                               [self = shared_from_this()](boost::system::error_code ec) { self->on_ready(ec); });
    }
    void on_ready(boost::system::error_code ec) {
        if (done) return;
        // Cancelled by a body read's own timer, or the like: look again.
        if (ec && ec != asio::error::operation_aborted) return left();
        look();
    }
    void look() {
        if (done) return;
        if (!c->socket().is_open()) return left();
        pollfd pf{c->socket().native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&pf, 1, 0) < 0) return wait();
        if (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) return left();
        if (!(pf.revents & POLLIN)) return wait();
        if (!timer) timer.emplace(c->strand);
        timer->expires_after(kGoneLook);
        timer->async_wait([self = shared_from_this()](boost::system::error_code tec) {
            if (!tec) self->look();
        });
    }
    void left() {
        done = true;
        gone->set();
        c->cancel_watched();
    }
};

// What the end of a request's body leaves of its connection: the next
// request; a close after the answer; a close after the answer that first
// reads what the client still sends (the body is still on the wire); a body
// still read while its answer goes out, whose own reads notice a client that
// leaves (the connection closes after it); or the end, with no answer (the
// body could not be read).
enum class AfterBody { go_on, close, close_after_reading, read_on, broken };

// A request's body as its route takes it, from before its handler runs to
// the end of its answer: streamed to the handler (and maybe still read while
// the answer goes out), read before the handler runs, dropped when its
// answer did not need it, or refused on its announced length.
class RequestBody {
public:
    RequestBody(BodyIntake& bodies, const ServerOptions& o, std::shared_ptr<Conn> c, beast::flat_buffer& buf,
                Parser& p, Request& req)
        : bodies_(bodies), options_(o), c_(std::move(c)), buf_(buf), p_(p), req_(req), declared_(p.content_length()) {}

    AfterBody attach(const Match& match) {
        const bool over_limit = match.body.limit && declared_ && *declared_ > *match.body.limit;
        if (match.body.stream) {
            auto& streamed = kind_.emplace<StreamedBody>(options_, *c_, buf_, p_, req_, match.body.limit);
            if (over_limit) {
                streamed.refuse_as_too_large();
                req_.body_too_large = true;
            }
            req_.body_stream = &streamed;
        } else if (over_limit) {
            // Refused on its announced length; the body is still on the wire.
            req_.body_too_large = true;
            return AfterBody::close_after_reading;
        } else if (!p_.is_done()) {
            BodyIntake& bodies = bodies_;
            auto& pending = kind_.emplace<PendingBody>(
                c_->strand, match.body,
                [&bodies](const Request& r, BodyOwner owner) { return bodies.hold_for(r, owner); },
                [&bodies, c = c_, &buf = buf_, &p = p_](Request& r, const BodyPolicy& policy,
                                                        BodyBudget::Hold& hold) {
                    return bodies.read_lazy_body(c, buf, p, r, policy, hold);
                });
            req_.body_loader = &pending;
        }
        return AfterBody::go_on;
    }

    // The handler has answered with `res` (a body that timed out turns it
    // into a 408).
    asio::awaitable<AfterBody> settle(Response& res) {
        req_.body_loader = nullptr;
        stop_reads_ = std::move(req_.stop_body_reads);
        AfterBody after = AfterBody::go_on;
        if (auto* streamed = std::get_if<StreamedBody>(&kind_)) {
            // A handler that goes on reading the body while its answer goes
            // out (full duplex) lets go of it once the answer is sent.
            if (stop_reads_ && !streamed->failed() && !streamed->timed_out() && !res.websocket) {
                // Whether the body will be whole by the end is not known yet.
                after = streamed->complete() ? AfterBody::go_on : AfterBody::read_on;
                co_await streamed->settle_continue();
                co_return after;
            }
            after = co_await end_streamed(*streamed, res);
        } else if (auto* pending = std::get_if<PendingBody>(&kind_)) {
            after = co_await end_pending(*pending);
            std::string().swap(req_.body);
            req_.body_file_owner.reset();
            pending->release();
        }
        kind_.emplace<std::monostate>();
        co_return after;
    }

    // The answer is out: a body still read beside it stops.
    asio::awaitable<AfterBody> finish() {
        auto* streamed = std::get_if<StreamedBody>(&kind_);
        if (!streamed) co_return AfterBody::go_on;
        streamed->interrupt();
        co_await bridge::await_task(stop_reads_());
        req_.body_stream = nullptr;
        AfterBody after = AfterBody::go_on;
        if (!streamed->complete())
            after = streamed->failed() && !streamed->interrupted() ? AfterBody::close : AfterBody::close_after_reading;
        kind_.emplace<std::monostate>();
        co_return after;
    }

private:
    // A streamed body whose handler has answered and let go of it.
    asio::awaitable<AfterBody> end_streamed(StreamedBody& streamed, Response& res) {
        if (stop_reads_) co_await bridge::await_task(stop_reads_());
        req_.body_stream = nullptr;
        if (streamed.failed()) co_return AfterBody::broken;
        if (streamed.timed_out()) {
            bodies_.log_too_slow(req_, bodies_.address_owner(req_), streamed.pace(), streamed.total(), declared_);
            res = body_timeout_response();
            co_return AfterBody::close;
        }
        // What the handler left unread is still on the wire.
        co_return streamed.complete() ? AfterBody::go_on : AfterBody::close_after_reading;
    }

    // A body read before its handler ran, or, answered without it, dropped
    // when small (the connection goes on as if it had been read) and left
    // for the close when large.
    asio::awaitable<AfterBody> end_pending(PendingBody& pending) {
        BodyOutcome outcome = pending.outcome();
        if (!pending.started()) {
            outcome = co_await discard_body(options_, *c_, buf_, p_, req_);
            if (outcome == BodyOutcome::TimedOut) outcome = BodyOutcome::TooLarge;
        }
        switch (outcome) {
            case BodyOutcome::Failed:
                co_return AfterBody::broken;
            case BodyOutcome::TimedOut:
                co_return AfterBody::close;
            case BodyOutcome::TooLarge:
            case BodyOutcome::NoRoom:
                co_return AfterBody::close_after_reading;
            default:
                co_return AfterBody::go_on;
        }
    }

    BodyIntake& bodies_;
    const ServerOptions& options_;
    std::shared_ptr<Conn> c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    Request& req_;
    const boost::optional<std::uint64_t> declared_;
    std::variant<std::monostate, StreamedBody, PendingBody> kind_;
    std::function<Task<void>()> stop_reads_;
};

// How one request goes after another on a connection, until it closes.
class ConnectionLoop {
public:
    ConnectionLoop(const ServerHandles& server, OpenConnections& conns, BodyIntake& bodies, std::shared_ptr<Conn> c)
        : server_(server),
          options_(server.options),
          conns_(conns),
          bodies_(bodies),
          c_(std::move(c)),
          // What a connection holds of its client's bytes at once: a head, a
          // chunk line or a trailer past it is refused, whatever its client
          // keeps sending.
          buf_(options_.header_limit + 64 * 1024) {
        c_->buf = &buf_;
    }

    asio::awaitable<void> run() {
        try {
            for (;;) {
                if (server_.draining) break;
                const Next next = co_await serve_one();
                if (next == Next::upgraded) co_return;
                if (next == Next::close) break;
            }
        } catch (const std::exception& e) {
            http_log().error("connection failed: {}", e.what());
        }
        // A request left unfinished when the connection goes has lost its client.
        if (serving_) serving_->left();
        serving_.reset();
        c_->buf = nullptr;
        co_await close_connection(c_, linger_);
        conns_.remove(c_);
    }

private:
    enum class Next { request, close, upgraded };

    // One request, from its head to its answer.
    asio::awaitable<Next> serve_one() {
        auto bound = trailer_bound(buf_, options_.header_lines);
        Parser p;
        p.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        p.body_limit(boost::none);
        p.on_chunk_header(bound);
        if (!co_await wait_for_head()) co_return Next::close;
        Request req;
        if (!co_await read_request(p, req)) co_return Next::close;
        if (!start_serving(req)) co_return Next::close;

        Match match = server_.router.match(req);
        bool keep_alive = p.keep_alive();
        RequestBody body(bodies_, options_, c_, buf_, p, req);
        after_body(body.attach(match), keep_alive);
        // No deadline while the handler runs.
        c_->stream.expires_never();
        Response res = co_await bridge::await_task(server_.router.dispatch(req, match));
        const AfterBody after = co_await body.settle(res);
        if (after == AfterBody::broken) co_return co_await end_broken_body();
        after_body(after, keep_alive);
        co_return co_await answer(req, std::move(res), keep_alive, body, after != AfterBody::read_on);
    }

    // The answer written, or the connection upgraded; a body still read
    // beside the answer stops once it is out. `watch`: as write_response.
    asio::awaitable<Next> answer(Request& req, Response res, bool keep_alive, RequestBody& body, bool watch) {
        if (res.websocket) {
            if (is_websocket_upgrade(req) && !server_.draining) {
                std::exchange(serving_, nullptr)->stop();
                co_await run_websocket(server_, conns_, c_, req, std::move(res));
                co_return Next::upgraded;
            }
            res = Response::text("Connection header did not include 'upgrade'", 400);
        }
        if (server_.draining) keep_alive = false;
        const bool ok = co_await write_response(server_, *c_, req, std::move(res), keep_alive, watch);
        after_body(co_await body.finish(), keep_alive);
        c_->answered = true;
        if (!ok) {
            linger_ = false;
            co_return Next::close;
        }
        std::exchange(serving_, nullptr)->stop();
        co_return keep_alive ? Next::request : Next::close;
    }

    // Until the first byte of the next head. A new connection gets the head
    // time-out from accept; between requests the idle time-out runs until
    // the next request's first byte, and the head time-out from there.
    // Pipelined bytes already buffered start the head time-out at once.
    // False: the connection ends.
    asio::awaitable<bool> wait_for_head() {
        if (!c_->answered) {
            c_->stream.expires_after(options_.header_timeout);
        } else if (buf_.size() == 0) {
            c_->stream.expires_after(options_.idle_timeout);
        }
        // Between requests with nothing of the next one yet it is idle; a
        // new connection, or one whose next head has begun, waits for its head.
        const bool between = c_->answered && buf_.size() == 0;
        if (!c_->ticket.set_stage(between ? Stage::idle : Stage::head)) co_return false;
        if (buf_.size() == 0) {
            c_->idle = true;
            auto [ec, n] = co_await c_->stream.async_read_some(buf_.prepare(kReadBuffer), tuple_awaitable);
            c_->idle = false;
            if (ec) {
                if (ec == beast::error::timeout) {
                    http_log().debug("closing a connection with no request for {} ms",
                                     (c_->answered ? options_.idle_timeout : options_.header_timeout).count());
                }
                co_return false;
            }
            buf_.commit(n);
            if (between && !c_->ticket.set_stage(Stage::head)) co_return false;
        }
        if (c_->answered) c_->stream.expires_after(options_.header_timeout);
        co_return true;
    }

    // The head read and parsed into `req`, or refused (false: the
    // connection ends).
    asio::awaitable<bool> read_request(Parser& p, Request& req) {
        HeadLines lines(options_.header_lines);
        auto buffered = parse_buffered_head(buf_, p, lines);
        auto ec = buffered ? *buffered : co_await read_head(*c_, buf_, p, options_, lines);
        if (ec) {
            if (ec == beast::error::timeout) {
                // The stream is closed already; nothing can be answered.
                http_log().debug("closing a connection whose request head did not arrive within {} ms",
                                 options_.header_timeout.count());
            } else if (!is_quiet_error(ec) && c_->socket().is_open()) {
                co_await refuse(ec == bhttp::error::header_limit ? 431 : 400);
            }
            co_return false;
        }
        const auto& msg = p.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = static_cast<int>(msg.version());
        req.headers.reserve(16);
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        req.peer = c_->peer;
        auto refused = head_refusal(req.version, req.headers);
        if (!refused) refused = take_origin_form(req.target, req.headers);
        if (refused) {
            co_await refuse(*refused);
            co_return false;
        }
        const std::string_view target = req.target;
        // Sizes, not substr: g++ 12 at -O3 sees an npos + 1 past the end there.
        const std::size_t q = std::min(target.find('?'), target.size());
        req.path.assign(target.data(), q);
        if (q < target.size()) req.query.assign(target.data() + q + 1, target.size() - q - 1);
        if (req.path.empty()) req.path = "/";
        co_return true;
    }

    // From here on it is served (shed while its head arrived, it ends), and
    // its client watched.
    bool start_serving(Request& req) {
        if (!c_->ticket.set_stage(Stage::served)) return false;
        if (c_->via_proxy) conns_.count_for_client(c_, req);
        req.client_gone = std::make_shared<Event>();
        serving_ = std::make_shared<GoneWatch>(c_, req.client_gone);
        serving_->start();
        return true;
    }

    void after_body(AfterBody after, bool& keep_alive) {
        if (after != AfterBody::go_on) keep_alive = false;
        if (after == AfterBody::close_after_reading) linger_ = true;
    }

    // A body that could not be read ends the connection; one whose chunked
    // framing did not parse is refused first.
    asio::awaitable<Next> end_broken_body() {
        if (c_->bad_body_framing) co_await refuse(400);
        co_return Next::close;
    }

    // A refusal of the request's framing: answered, and nothing after it read.
    asio::awaitable<void> refuse(int status) {
        co_await write_all(c_->stream, asio::buffer(refusal_answer(status)), options_.write_stall_timeout);
        linger_ = true;
    }

    const ServerHandles& server_;
    const ServerOptions& options_;
    OpenConnections& conns_;
    BodyIntake& bodies_;
    std::shared_ptr<Conn> c_;
    beast::flat_buffer buf_;
    bool linger_ = false;
    // The watch of the request being served.
    std::shared_ptr<GoneWatch> serving_;
};

}  // namespace

}  // namespace wire

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<wire::Conn> c) {
    auto self = shared_from_this();
    wire::ConnectionLoop loop(handles, conns, *bodies, std::move(c));
    co_await loop.run();
}

}  // namespace pagelark::http

// ---------------------------------------------------------------- server
// The server: its listener, the accept loop that deals connections out to
// the I/O threads, and the drain at shutdown.

namespace pagelark::http {

using wire::http_log;

Server::Impl::Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o)
    : rt(r),
      router(std::move(rt_router)),
      options(o),
      accept_strand(r.io(0).get_executor()),
      acceptor(accept_strand),
      handles{rt, *router, options, draining},
      conns(options),
      bodies(std::make_shared<wire::BodyIntake>(handles, options.disk_floor)) {}

asio::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    // Connections are dealt out to the I/O threads in turn.
    std::size_t turn = 0;
    for (;;) {
        auto strand = rt.io(turn++ % rt.io_count()).get_executor();
        auto conn = std::make_shared<wire::Conn>(strand);
        auto [ec] = co_await acceptor.async_accept(conn->socket(), wire::tuple_awaitable);
        if (ec) {
            if (draining || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            conns.log_accept_failed(ec);
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                co_await conns.make_room(acceptor, accept_strand);
            } else {
                asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
                co_await t.async_wait(wire::tuple_awaitable);
            }
            continue;
        }
        if (draining) {
            boost::system::error_code ignored;
            conn->socket().close(ignored);
            co_return;
        }
        boost::system::error_code opt_ec;
        conn->socket().set_option(tcp::no_delay(true), opt_ec);
        conn->peer = wire::peer_of(conn->socket());
        if (!conns.admit(conn)) continue;
        asio::co_spawn(strand, serve(conn), asio::detached);
    }
}

Server::Server(IoRuntime& rt, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(router), options)) {}

Server::~Server() {
    // Connections keep the Impl alive; the listener goes with the Server.
    auto impl = impl_;
    asio::dispatch(impl->accept_strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

namespace {

struct ParsedAddress {
    std::string host;
    std::string port;
};

std::optional<ParsedAddress> split_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ParsedAddress{std::string(host), std::string(port)};
}

}  // namespace

Task<void> Server::listen(std::string address) {
    auto parsed = split_address(address);
    if (!parsed) throw ListenError("invalid socket address");
    std::uint16_t port = 0;
    {
        auto& s = parsed->port;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) throw ListenError("invalid port value");
    }
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(parsed->host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto& io = impl_->rt.io();
        const std::string& host = parsed->host;
        std::string error;
        // A named awaiter: g++ 12 mishandles some awaited temporaries.
        auto lookup = impl_->rt.blocking([&io, &host, port, &error] {
            std::vector<tcp::endpoint> out;
            tcp::resolver resolver(io);
            boost::system::error_code rec;
            auto results = resolver.resolve(host, std::to_string(port), rec);
            if (rec) {
                error = rec.message();
                return out;
            }
            for (const auto& r : results) out.push_back(r.endpoint());
            return out;
        });
        endpoints = co_await lookup;
        if (endpoints.empty()) throw ListenError(error.empty() ? "could not resolve to any address" : error);
    }

    std::string last_error = "could not resolve to any address";
    for (const auto& ep : endpoints) {
        tcp::acceptor& a = impl_->acceptor;
        boost::system::error_code bec;
        if (a.is_open()) a.close(bec);
        a.open(ep.protocol(), bec);
        if (!bec) a.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) a.bind(ep, bec);
        if (!bec) a.listen(impl_->options.backlog, bec);
        if (!bec) co_return;
        last_error = bec.message();
        boost::system::error_code ignored;
        a.close(ignored);
    }
    throw ListenError(last_error);
}

void Server::listen_blocking(const std::string& address) { sync_wait(listen(address)); }

std::uint16_t Server::local_port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::start() {
    if (impl_->started.exchange(true)) return;
    // make_room's accept must not block.
    boost::system::error_code ignored;
    impl_->acceptor.non_blocking(true, ignored);
    asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
}

std::size_t Server::open_connections() const { return impl_->conns.http_open(); }

Task<bool> Server::shutdown(std::chrono::seconds bound) {
    auto impl = impl_;
    impl->draining = true;
    asio::dispatch(impl->accept_strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    // Idle keep-alive connections go now; busy ones close after their answer.
    for (auto& c : impl->conns.snapshot()) {
        asio::dispatch(c->strand, [c] {
            if (c->idle) {
                boost::system::error_code ec;
                c->socket().cancel(ec);
            }
            // Streams that can end early do so now, as if their client left.
            c->cancel_watched();
        });
    }
    if (co_await impl->conns.in_flight().drained_for(impl->rt, bound)) co_return true;
    http_log().warn("drain bound of {} s reached with {} connection(s) open; closing them", bound.count(),
                    open_connections());
    for (auto& c : impl->conns.snapshot()) {
        asio::dispatch(c->strand, [c] {
            boost::system::error_code ec;
            c->socket().shutdown(tcp::socket::shutdown_both, ec);
            c->socket().close(ec);
        });
    }
    co_return false;
}

bool Server::shutdown_blocking(std::chrono::seconds bound) { return sync_wait(shutdown(bound)); }

}  // namespace pagelark::http
