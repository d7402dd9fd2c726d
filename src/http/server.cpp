#include "http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
// g++ 12 pairs the class operator new of Asio's coroutine frames with the
// std::free inside Asio's aligned_delete and reports a mismatch that is not
// there: both ends go through Asio's own recycling allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/detail/memory.hpp>
#pragma GCC diagnostic pop
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "core/in_flight.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/utf8.hpp"
#include "http/body_budget.hpp"
#include "http/body_source.hpp"
#include "http/client_ip.hpp"
#include "http/connection_bound.hpp"
#include "http/file_stream.hpp"
#include "http/request_framing.hpp"
#include "http/text_blocks.hpp"
#include "http/task_bridge.hpp"
#include "http/temp_file.hpp"
#include "http/websocket.hpp"

namespace pagelark::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
// A connection lives on one I/O thread's io_context, whose single thread
// orders its handlers: no strand is needed.
using Strand = asio::io_context::executor_type;
using bridge::await_task;
using bridge::on_blocking_pool;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Stage = ConnectionBound::Stage;
class WsConn;

spdlog::logger& http_log() { return log::get("pagelark_backend::http"); }

// ---------------------------------------------------------------- response head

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

// A header a handler set that would break the framing of the answer (or
// split it) is not sent.
bool header_ok(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), utf8::is_token_char)) return false;
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
           iequals(name, "keep-alive");
}

enum class Framing { None, Length, Chunked, Close };

// Status line and headers. `length` is written for Framing::Length.
void build_head(std::string& out, const Response& res, Framing framing, std::uint64_t length, bool keep_alive,
                int request_version, bool keep_handler_length) {
    out.reserve(256);
    out += "HTTP/1.1 ";
    char num[24];
    auto [p, _] = std::to_chars(num, num + sizeof num, res.status);
    out.append(num, p);
    out += ' ';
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

// ---------------------------------------------------------------- connections

// A connection closed to make room goes with a reset: the kernel drops what
// it holds of it at once.
void reset_socket(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// A signed-in body in memory asked to move to a spool file: set on any
// thread, after which its read on the socket is cancelled on the
// connection's strand.
struct MoveAsk {
    std::atomic<bool> asked{false};
    // The bound that others wait for room in; set before `asked`.
    std::atomic<BodyBudget::Bound> bound{BodyBudget::Bound::total};
};

// A body waiting for room in its spool file: the pace it has shown, for
// the bodies that may give way to it (`pace_now`, on the connection's
// strand, followed in `shown` while it waits), and, while it still holds
// its first pieces in memory, the ask to let go of them, which ends its
// wait.
struct SpoolWait {
    std::function<double()> pace_now;
    std::atomic<double> shown{0};
    std::shared_ptr<MoveAsk> moving;
};

// Bytes a connection reads at once.
constexpr std::size_t kReadBuffer = 16 * 1024;

struct Conn;

// The open connections: their bound, which picks the one closed to make
// room, and the connections by id. The lock is taken at accept and close
// (a connection tells the bound what it does without it).
struct OpenConnections {
    explicit OpenConnections(ConnectionLimits limits) : bound(limits) {}
    std::mutex mutex;
    ConnectionBound bound;
    // What a drain waits for and a shed closes.
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> http;
    // Upgraded ones, for a shed of one whose close goes unanswered.
    std::unordered_map<std::uint64_t, std::weak_ptr<WsConn>> ws;
    // The WebSockets each owner holds open.
    std::unordered_map<std::string, std::size_t> ws_owners;
};

struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(Strand s) : strand(s), stream(s), body_timer(s) {}
    Strand strand;
    // Every phase sets its own deadline (expires_after) before its first
    // operation: a deadline left over from an earlier phase would fire at once.
    beast::tcp_stream stream;
    std::optional<PeerAddress> peer;
    bool idle = false;  // waiting for the next request; only touched on `strand`
    bool answered = false;  // a response has been sent on this connection
    // The connection's read buffer: bytes read while an answer streams are
    // kept there for the next request.
    beast::flat_buffer* buf = nullptr;
    // The cancellable stream being sent, and whether it was cancelled.
    std::shared_ptr<BodyStream> watched;
    bool watched_cancelled = false;
    // Times the body read in progress (paced_read); a firing that belongs to
    // an earlier read is told apart by the generation.
    asio::steady_timer body_timer;
    std::uint64_t body_read_gen = 0;
    bool body_timed_out = false;
    // The ask of the body being read into memory, while it may be asked to
    // move to a spool file (read_body).
    std::shared_ptr<MoveAsk> move_ask;
    std::string head_buf;  // the response head being written
    InFlight::Hold open;   // counted by the server's drain while it is open

    // Its place in the bound of open connections (what it does there is set
    // on `strand`).
    ConnectionBound::Ticket ticket;
    // From the local proxy: it counts for the client its head names.
    bool via_proxy = false;
    // The forwarding header it was last counted by: the bound's books are
    // kept again only when a request names another client.
    std::optional<std::string> counted_by;
    // Reading a body before its handler runs: while it waits for the
    // client's bytes it may be shed, and once shed it reads nothing more.
    bool lazy_body = false;
    // A body read met chunked framing that does not parse: the request is
    // refused and nothing after it read.
    bool bad_body_framing = false;

    tcp::socket& socket() { return stream.socket(); }
    void cancel_watched() {
        if (!watched || watched_cancelled) return;
        watched_cancelled = true;
        watched->cancel();
    }
};

// A descriptor a connection holds besides its socket (a spool file), counted
// against the bound while it is held.
struct ExtraDescriptor {
    explicit ExtraDescriptor(ConnectionBound::Ticket t) : ticket(std::move(t)) { ticket.add_descriptor(1); }
    ~ExtraDescriptor() { ticket.add_descriptor(-1); }
    ExtraDescriptor(const ExtraDescriptor&) = delete;
    ExtraDescriptor& operator=(const ExtraDescriptor&) = delete;
    ConnectionBound::Ticket ticket;
};

// While a cancellable stream is sent, one read stays pending on the socket:
// a client that closes or resets is noticed at once, not at the next write.
// What a client sends meanwhile (a pipelined request) is kept, up to a bound.
struct ClientWatch {
    explicit ClientWatch(Strand s) : settled(s) {}
    bool pending = false;
    bool done = false;
    asio::steady_timer settled;  // cancelled when a pending read ends after `done`
};

constexpr std::size_t kWatchBufferCap = 64 * 1024;

// Bytes of a written answer's blocks handed to one write: a page of notes in
// one system call, a long list still given back as it goes.
constexpr std::size_t kBlocksPerWrite = 256 * 1024;

void watch_client(Conn& c, std::shared_ptr<ClientWatch> w) {
    if (w->done || !c.buf || c.buf->size() >= kWatchBufferCap) return;
    w->pending = true;
    c.socket().async_read_some(c.buf->prepare(16 * 1024), [&c, w](beast::error_code ec, std::size_t n) {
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

// While a request is served, the connection watches whether its client is
// still there, and sets the request's client_gone once it has closed or
// reset, so that waits on its behalf end. It reads nothing: what the client
// sends meanwhile (the body, a pipelined request) stays on the socket for
// the readers that take it. A readiness wait sleeps while nothing comes; with
// unread bytes waiting it looks again every kGoneLook instead.
constexpr auto kGoneLook = std::chrono::milliseconds(50);

struct GoneWatch : std::enable_shared_from_this<GoneWatch> {
    GoneWatch(std::shared_ptr<Conn> conn, std::shared_ptr<Event> ev)
        : c(std::move(conn)), gone(std::move(ev)), timer(c->strand) {}
    std::shared_ptr<Conn> c;
    std::shared_ptr<Event> gone;
    asio::steady_timer timer;
    bool done = false;

    void start() { wait(); }
    // The pending readiness wait ends with the next byte or the close; it
    // finds the watch done then.
    void stop() {
        done = true;
        timer.cancel();
    }
    void wait() {
        c->socket().async_wait(tcp::socket::wait_read,
                               [self = shared_from_this()](beast::error_code ec) { self->on_ready(ec); });
    }
    void on_ready(beast::error_code ec) {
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
        timer.expires_after(kGoneLook);
        timer.async_wait([self = shared_from_this()](beast::error_code tec) {
            if (!tec) self->look();
        });
    }
    void left() {
        done = true;
        gone->set();
        c->cancel_watched();
    }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

enum class BodyOutcome { Ok, TooLarge, TimedOut, NoRoom, Failed };

// A body holding more than this in memory must also turn it over: see
// ServerOptions::body_hold_turnover.
constexpr std::uint64_t kTurnoverFrom = 1ull << 20;
// Past this a body for memory goes to a temporary file first.
constexpr std::uint64_t kSpoolAbove = 16ull << 20;

// The minimum rate of a request body, counted over windows of waiting time.
struct BodyPace {
    explicit BodyPace(const ServerOptions& o)
        : BodyPace(std::chrono::duration_cast<std::chrono::milliseconds>(o.body_rate_window), o.body_min_rate,
                   std::chrono::duration_cast<std::chrono::milliseconds>(o.body_hold_turnover)) {}
    BodyPace(std::chrono::milliseconds w, std::uint64_t min_rate,
             std::chrono::milliseconds hold_turnover = std::chrono::milliseconds::zero())
        : window(w),
          window_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(1, w.count()))),
          turnover_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(0, hold_turnover.count()))),
          quota(std::max<std::uint64_t>(1, min_rate * window_ms / 1000)) {
        restart();
    }
    void restart() {
        left = window;
        need = quota;
        by_hold = false;
        if (held > kTurnoverFrom && turnover_ms > 0) {
            const std::uint64_t turnover = held * window_ms / turnover_ms;
            if (turnover > need) {
                need = turnover;
                by_hold = true;
            }
        }
        window_need = need;
    }
    // `bytes` arrived after `waited`: a window that got its quota starts again.
    void record(std::uint64_t bytes, std::chrono::steady_clock::duration waited) {
        if (bytes >= need) {
            restart();
            return;
        }
        need -= bytes;
        left -= waited;
    }
    // The rate the window that ran out asked for, in bytes a second.
    std::uint64_t rate() const { return window_need * 1000 / window_ms; }
    // When what has arrived in this window would have been on pace, the
    // window counted back from `now`: the further back, the further behind.
    std::chrono::steady_clock::time_point on_pace(std::chrono::steady_clock::time_point now) const {
        const auto spent = window - left;
        const std::uint64_t got = window_need > need ? window_need - need : 0;
        const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            window * (static_cast<double>(got) / static_cast<double>(std::max<std::uint64_t>(1, window_need))));
        return now - spent + due;
    }
    std::chrono::steady_clock::duration window;
    std::uint64_t window_ms;
    std::uint64_t turnover_ms;
    std::uint64_t quota;
    // What the body holds in memory, for the next window.
    std::uint64_t held = 0;
    std::chrono::steady_clock::duration left{};
    std::uint64_t need = 0;
    std::uint64_t window_need = 0;
    bool by_hold = false;  // the window's quota came from what the body holds
};

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes all of `buffers`, allowing `stall` for each step of progress rather
// than for the whole: a slow reader that keeps reading is never cut. A stall
// closes the connection and is logged.
template <class Buffers>
asio::awaitable<beast::error_code> write_all(beast::tcp_stream& stream, Buffers buffers,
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
    co_return beast::error_code{};
}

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

// One read of body bytes through the parser (into the body buffer the caller
// set), or with `wait_only` a wait until some are there, cut when the window
// of `pace` runs out: then the error is timed_out and the socket is still
// open, so the request can be answered. Once `ask` is asked it ends early
// with interrupted, having read nothing. Reads the socket directly: while an
// answer streams out, its writes use the stream's own deadline.
asio::awaitable<beast::error_code> paced_read(Conn& c, beast::flat_buffer& buf, Parser& p, BodyPace& pace,
                                              bool wait_only = false, const MoveAsk* ask = nullptr) {
    const std::size_t room = wait_only ? 0 : p.get().body().size;
    const auto began = std::chrono::steady_clock::now();
    // Waiting for the client's bytes of a body its handler has not yet seen,
    // the connection may be shed to make room; once shed it reads no more.
    const bool sheddable = c.lazy_body;
    if (sheddable && !c.ticket.set_stage(Stage::body, pace.on_pace(began))) co_return asio::error::connection_reset;
    const std::uint64_t gen = ++c.body_read_gen;
    c.body_timed_out = false;
    c.body_timer.expires_after(std::max(pace.left, std::chrono::steady_clock::duration::zero()));
    c.body_timer.async_wait([w = c.weak_from_this(), gen](beast::error_code ec) {
        if (ec) return;
        auto conn = w.lock();
        if (!conn || conn->body_read_gen != gen) return;
        conn->body_timed_out = true;
        beast::error_code ignored;
        conn->socket().cancel(ignored);
    });
    beast::error_code ec;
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

// "POST /api/notes/{note_id}": the route's pattern, never the path itself
// (paths carry share tokens).
std::string route_text(const Request& req) {
    return req.method + " " + (req.route.empty() ? std::string("(no route)") : req.route);
}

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

// Raises `hold` to `bytes` (in memory, or with `spooled` in its spool
// file), waiting until `deadline` for room; a refusal is logged with its
// cause.
asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req,
                                    bool spooled = false, const std::atomic<double>* shown = nullptr,
                                    const Event* ends = nullptr) {
    const std::uint64_t had = spooled ? hold.spooled() : hold.in_memory();
    if (had >= bytes) co_return true;
    const auto wait = deadline - std::chrono::steady_clock::now();
    const Event* stop = ends ? ends : req.client_gone.get();
    // Two statements: g++ 12 destroys a task that a conditional gives to
    // co_await twice (as AddressSanitizer shows).
    BodyBudget::Refusal refusal;
    if (spooled) {
        refusal = co_await await_task(budget.raise_spooled(hold, rt, wait, bytes, stop, shown));
    } else {
        refusal = co_await await_task(budget.raise(hold, rt, wait, bytes, stop));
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

class WsConn;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
    IoRuntime& rt;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Strand accept_strand;
    tcp::acceptor acceptor;
    std::atomic<bool> draining{false};
    std::atomic<bool> started{false};

    mutable OpenConnections conns;
    InFlight open_conns;  // what a drain waits for
    // The free space every file a request writes leaves, the spool files'
    // promised room in it, and the bodies' budget over both.
    std::shared_ptr<DiskFloor> floor;
    BodyBudget budget;
    // Bodies cut with 408 come in floods too: a line a minute for each cause
    // and client address, and a few a minute for each cause in all.
    LogThrottle body_lines;
    // The look at the spool files' room that runs while spooled bodies wait.
    std::atomic<bool> spool_watch{false};
    // Sheds, refusals and failed accepts come in floods: a line a minute for
    // each cause (and address or owner), and a few a minute for each cause in all.
    LogThrottle shed_lines;
    // Closed to accept (and refuse at once) a connection when descriptors
    // have run out and no connection can make room.
    int spare_fd = -1;

    Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o)
        : rt(r),
          router(std::move(rt_router)),
          options(o),
          accept_strand(r.io(0).get_executor()),
          acceptor(accept_strand),
          conns(ConnectionLimits{o.max_connections, o.address_max_connections}),
          floor(o.disk_floor ? o.disk_floor : own_floor(*router, o)),
          budget(BodyBudgetLimits{o.body_memory_budget, o.body_user_memory, o.body_anonymous_memory,
                                  o.body_address_memory, o.body_spool_total, o.body_user_spool, floor->floor(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(o.body_rate_window) / 4},
                 floor),
          spare_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Impl() {
        if (spare_fd >= 0) ::close(spare_fd);
    }

    // Without the process's floor (a server alone, in tests): one of its own
    // over the spool folder.
    static std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
        DiskFloor::Options fo;
        fo.roots.push_back({router.temp_dir(), "the spool folder"});
        fo.floor = o.body_spool_free_floor;
        return std::make_shared<DiskFloor>(std::move(fo));
    }

    // Takes a new connection into the bound, closing one to make room when
    // it must; false: refused (its socket is closed).
    bool admit(const std::shared_ptr<Conn>& c);
    // A connection of the local proxy counts for the client its head names.
    void count_for_client(const std::shared_ptr<Conn>& c, const Request& req);
    // Frees a descriptor when accept found none: sheds a connection, else
    // accepts one and closes it at once.
    asio::awaitable<void> make_room();
    void log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open);
    void log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open);
    void log_ws_refused(const std::string& owner, const Request& req);
    // Out of the drain: an upgraded WebSocket counts in the bound only.
    void upgraded(const std::shared_ptr<Conn>& c, const std::shared_ptr<WsConn>& ws) {
        {
            std::lock_guard lock(conns.mutex);
            conns.http.erase(c->ticket.id());
            conns.ws.emplace(c->ticket.id(), ws);
        }
        c->open.release();
    }
    void remove(const std::shared_ptr<Conn>& c) {
        {
            std::lock_guard lock(conns.mutex);
            conns.http.erase(c->ticket.id());
            conns.ws.erase(c->ticket.id());
            conns.bound.remove(c->ticket);
        }
        c->open.release();
    }
    // Takes a place among the WebSockets of `owner`; false past its bound.
    bool take_ws_place(const std::string& owner) {
        std::lock_guard lock(conns.mutex);
        auto& n = conns.ws_owners[owner];
        if (n >= options.owner_max_websockets) return false;
        ++n;
        return true;
    }
    void give_ws_place(const std::string& owner) {
        std::lock_guard lock(conns.mutex);
        auto it = conns.ws_owners.find(owner);
        if (it != conns.ws_owners.end() && --it->second == 0) conns.ws_owners.erase(it);
    }
    std::vector<std::shared_ptr<Conn>> snapshot() const {
        std::lock_guard lock(conns.mutex);
        std::vector<std::shared_ptr<Conn>> out;
        out.reserve(conns.http.size());
        for (const auto& [id, c] : conns.http) out.push_back(c);
        return out;
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Conn> c);
    asio::awaitable<BodyOutcome> read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                           const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The same for a body the router reads before its handler runs: the
    // connection may be shed while it waits for the client's bytes.
    asio::awaitable<BodyOutcome> read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                Request& req, const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The hold of a body charged to `owner`: the user, or the client address.
    BodyBudget::Hold hold_for(const Request& req, BodyOwner owner);
    // Raises the spool file of `hold` to `bytes`, waiting until `deadline`
    // (as hold_at_least), with the free space on its volume looked at first
    // when that is due; the wait follows `wait` (it ends when the body is
    // asked to let go of its memory: false then, with the ask set).
    asio::awaitable<bool> spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
                                     std::chrono::steady_clock::time_point deadline, const Request& req,
                                     SpoolWait& wait);
    // The spool total cut to the room on the disk, the volume looked at
    // first when that is due.
    asio::awaitable<void> look_at_disk();
    // While spooled bodies wait: the disk looked at and bodies asked to give
    // way four times a second, as room comes and paces change.
    void watch_spool();
    static asio::awaitable<void> spool_ticks(std::shared_ptr<Impl> self);
    void log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace, std::uint64_t arrived,
                      boost::optional<std::uint64_t> declared);
    // "address 203.0.113.9", for log lines of bodies without an owner.
    std::string address_owner(const Request& req) const;
    // The client's address after the forwarded-for rule, as handlers see it.
    std::string client_of(const Request& req) const {
        return client_ip_from_forwarded(req.headers, req.peer, options.trust_proxy_headers, options.trusted_proxies);
    }
    // Reads and drops a body its answer did not need (up to kDiscardLimit).
    asio::awaitable<BodyOutcome> discard_body(Conn& c, beast::flat_buffer& buf, Parser& p, const Request& req);
    // "100 Continue" when the client waits for it.
    asio::awaitable<bool> send_continue(Conn& c, const Request& req);
    // `watch`: a cancellable stream may keep a read pending on the socket.
    asio::awaitable<bool> write_response(Conn& c, const Request& req, Response res, bool& keep_alive,
                                         bool watch = true);
    // A written answer's blocks, freed as they leave; the head goes first.
    asio::awaitable<bool> send_text_blocks(Conn& c, TextBlocks& blocks, const std::string& head);
    asio::awaitable<bool> send_stream_body(Conn& c, BodyStream& stream, AnswerWrites& writes, Framing framing,
                                           std::optional<std::uint64_t> length);
    asio::awaitable<void> run_websocket(std::shared_ptr<Conn> c, Request& req, Response res);
    asio::awaitable<void> close_connection(std::shared_ptr<Conn> c, bool linger);
};

namespace {

// ---------------------------------------------------------------- WebSocket

class WsConn final : public WebSocket, public std::enable_shared_from_this<WsConn> {
public:
    WsConn(tcp::socket socket, Strand strand, ConnectionBound::Ticket ticket)
        : ws_(std::move(socket)), strand_(strand), ticket_(std::move(ticket)) {}

    ws::stream<tcp::socket>& stream() { return ws_; }

    Task<std::optional<WsMessage>> receive() override {
        if (read_closed_) co_return std::nullopt;
        auto self = shared_from_this();
        ReadAwaiter a{this, {}, false, false};
        co_await a;
        if (a.stopped) {
            read_closed_ = true;
            co_return std::nullopt;
        }
        if (a.ec == ws::error::closed) {
            read_closed_ = true;
            WsMessage m;
            m.kind = WsMessage::Kind::Close;
            auto reason = ws_.reason();
            m.close_code = reason.code == ws::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
            m.data = std::string(reason.reason.data(), reason.reason.size());
            co_return m;
        }
        if (a.ec) {
            read_closed_ = true;
            co_return std::nullopt;
        }
        WsMessage m;
        m.kind = a.text ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        m.data = beast::buffers_to_string(read_buf_.data());
        read_buf_.consume(read_buf_.size());
        co_return m;
    }

    Task<void> send_text(std::string text) override { return send(Item::Text, std::move(text), 0); }
    Task<void> send_binary(std::string data) override { return send(Item::Binary, std::move(data), 0); }
    Task<void> send_ping(std::string payload) override { return send(Item::Ping, std::move(payload), 0); }
    Task<void> send_pong(std::string payload) override { return send(Item::Pong, std::move(payload), 0); }

    void on_control(WsControlHandler handler) override {
        asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
            if (!h) {
                self->ws_.control_callback();
                return;
            }
            self->ws_.control_callback([h = std::move(h)](ws::frame_type kind, beast::string_view payload) {
                if (kind == ws::frame_type::close) return;
                h(kind == ws::frame_type::ping ? WsControl::Ping : WsControl::Pong,
                  std::string(payload.data(), payload.size()));
            });
        });
    }
    Task<void> close(std::uint16_t code, std::string reason) override { return send(Item::Close, std::move(reason), code); }
    bool is_open() const override { return !broken_ && !close_sent_ && ws_.is_open(); }
    void set_read_limit(std::size_t bytes) override {
        asio::dispatch(strand_, [self = shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
    }
    void abort() override { shutdown_socket(); }
    void stop_receiving() override {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->read_stopped_ = true;
            if (auto* a = std::exchange(self->reader_, nullptr)) {
                a->stopped = true;
                a->waiter.resume();
            }
        });
    }

    // Drops the connection with a reset to make room, then runs `closed` on
    // the strand.
    void reset(std::function<void()> closed) {
        asio::dispatch(strand_, [self = shared_from_this(), closed = std::move(closed)] {
            reset_socket(self->ws_.next_layer());
            self->broken_ = true;
            if (closed) closed();
        });
    }

    // Closes the socket once the session is over (on the strand).
    void shutdown_socket() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            beast::error_code ec;
            self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
            self->ws_.next_layer().close(ec);
            self->broken_ = true;
        });
    }

private:
    enum class Item { Text, Binary, Close, Ping, Pong };
    struct Pending {
        Item kind;
        std::string data;
        std::uint16_t code;
        std::coroutine_handle<> waiter;
        beast::error_code ec;
    };

    // A stopped read resumes its waiter at once; the Beast read stays pending
    // until the socket goes and then finds no one to tell.
    struct ReadAwaiter {
        WsConn* self;
        beast::error_code ec;
        bool text = false;
        bool stopped = false;
        std::coroutine_handle<> waiter{};
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            waiter = h;
            asio::dispatch(self->strand_, [this] {
                if (self->read_stopped_) {
                    stopped = true;
                    waiter.resume();
                    return;
                }
                self->reader_ = this;
                self->ws_.async_read(self->read_buf_,
                                     asio::bind_executor(self->strand_, [s = self->shared_from_this()](
                                                                            beast::error_code e, std::size_t) {
                                         auto* a = std::exchange(s->reader_, nullptr);
                                         if (!a) return;
                                         a->ec = e;
                                         a->text = s->ws_.got_text();
                                         a->waiter.resume();
                                     }));
            });
        }
        void await_resume() const noexcept {}
    };

    struct SendAwaiter {
        WsConn* self;
        Pending* item;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            item->waiter = h;
            asio::dispatch(self->strand_, [s = self, it = item] {
                if (s->broken_ || s->close_sent_) {
                    it->ec = asio::error::not_connected;
                    it->waiter.resume();
                    return;
                }
                if (it->kind == Item::Close) s->close_sent_ = true;
                s->queue_.push_back(it);
                if (!s->writing_) s->write_front();
            });
        }
        void await_resume() const noexcept {}
    };

    Task<void> send(Item kind, std::string data, std::uint16_t code) {
        auto self = shared_from_this();
        Pending item{kind, std::move(data), code, {}, {}};
        co_await SendAwaiter{this, &item};
        if (item.ec) throw std::runtime_error("websocket closed: " + item.ec.message());
    }

    void write_front() {
        writing_ = true;
        Pending* it = queue_.front();
        auto done = asio::bind_executor(strand_, [this, it](beast::error_code ec, std::size_t = 0) {
            it->ec = ec;
            if (ec) broken_ = true;
            queue_.pop_front();
            if (!queue_.empty()) {
                write_front();
            } else {
                writing_ = false;
            }
            it->waiter.resume();
        });
        if (it->kind == Item::Close) {
            // Until the client answers it has nothing to lose: it may make room.
            ticket_.set_stage(Stage::closing);
            ws::close_reason reason(static_cast<ws::close_code>(it->code));
            reason.reason = it->data;
            ws_.async_close(reason, [done](beast::error_code ec) mutable { done(ec, 0); });
        } else if (it->kind == Item::Ping || it->kind == Item::Pong) {
            ws::ping_data payload;
            payload.assign(it->data.data(), std::min(it->data.size(), payload.max_size()));
            auto sent = [done](beast::error_code ec) mutable { done(ec, 0); };
            if (it->kind == Item::Ping) {
                ws_.async_ping(payload, std::move(sent));
            } else {
                ws_.async_pong(payload, std::move(sent));
            }
        } else {
            ws_.text(it->kind == Item::Text);
            ws_.async_write(asio::buffer(it->data), std::move(done));
        }
    }

    ws::stream<tcp::socket> ws_;
    Strand strand_;
    ConnectionBound::Ticket ticket_;
    beast::flat_buffer read_buf_;
    std::deque<Pending*> queue_;
    bool writing_ = false;
    bool close_sent_ = false;
    bool broken_ = false;
    bool read_closed_ = false;
    // On the strand: the receive waiting for Beast's read, and whether receiving has stopped.
    ReadAwaiter* reader_ = nullptr;
    bool read_stopped_ = false;
};

Task<void> close_if_open(std::shared_ptr<WsConn> conn) {
    if (!conn->is_open()) co_return;
    try {
        co_await conn->close(1000, {});
    } catch (const std::exception&) {
    }
}

bool is_quiet_error(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

}  // namespace

// ---------------------------------------------------------------- accept

namespace {

// The client's address and port, IPv4 ones without the IPv6 mapping.
std::optional<PeerAddress> peer_of(const tcp::socket& socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return PeerAddress{addr.to_string(), remote.port()};
}

// A connection closed to make room: an HTTP one, or a WebSocket whose
// close its client has not answered.
struct Victim {
    std::shared_ptr<Conn> http;
    std::shared_ptr<WsConn> ws;
    explicit operator bool() const { return http || ws; }
};

// Under the connections' lock.
Victim victim_of(OpenConnections& conns, std::uint64_t id) {
    if (auto it = conns.http.find(id); it != conns.http.end()) return {it->second, nullptr};
    if (auto it = conns.ws.find(id); it != conns.ws.end()) return {nullptr, it->second.lock()};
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
        v.ws->reset(std::move(closed));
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

// " (120 in all since the last such line)": what a throttled line stands for.
std::string since_last(std::uint64_t lines) {
    return lines > 1 ? fmt::format(" ({} in all since the last such line)", lines) : std::string();
}
// The same, then " (40 held back over all addresses)": lines of the cause
// for any key that its cap held back since its last line.
std::string since_last(const LogThrottle::Lines& lines, std::string_view keys) {
    std::string out = since_last(lines.lines);
    if (lines.capped > 0) out += fmt::format(" ({} held back over all {})", lines.capped, keys);
    return out;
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

}  // namespace

// A line a minute for each cause and address, so that the address of a
// crowd does not hide the others', and a few a minute of a cause in all, so
// that a crowd of addresses does not fill the log (the lines say how many
// they stand for).
void Server::Impl::log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = shed_lines.admit(fmt::format("shed {}", cause_key(cause)), shed.address);
    if (!lines) return;
    http_log().warn("closing connection of address {} ({} open, {}): {}{}", shed.address, shed.address_open,
                    stage_text(shed.stage), bound_cause_text(cause, conns.bound.limits(), open),
                    since_last(lines, "addresses"));
}

void Server::Impl::log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = shed_lines.admit(fmt::format("refused {}", cause_key(cause)), address);
    if (!lines) return;
    http_log().warn("refusing connection of address {}: {}, every one being served{}", address,
                    bound_cause_text(cause, conns.bound.limits(), open), since_last(lines, "addresses"));
}

bool Server::Impl::admit(const std::shared_ptr<Conn>& c) {
    // A connection counts for its peer's address; one of a trusted proxy
    // counts for the client its head names, once it has arrived.
    const std::string address = c->peer ? address_share_key(c->peer->ip) : std::string("unknown");
    c->via_proxy = options.trust_proxy_headers && c->peer && options.trusted_proxies.trusts(c->peer->ip);
    ConnectionBound::Admission admission;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        admission = conns.bound.admit(address, c->via_proxy);
        if (admission.shed) victim = victim_of(conns, admission.shed->id);
        if (admission.ticket) {
            c->ticket = *admission.ticket;
            conns.http.emplace(c->ticket.id(), c);
        }
        open = conns.bound.open();
    }
    if (victim) close_victim(victim);
    if (admission.shed) log_shed(*admission.shed, admission.cause, open);
    if (!admission.ticket) {
        log_refused(c->via_proxy ? address + " (proxy)" : address, admission.cause, open);
        reset_socket(c->socket());
        return false;
    }
    c->open = open_conns.hold();
    return true;
}

void Server::Impl::count_for_client(const std::shared_ptr<Conn>& c, const Request& req) {
    // Counted again only when what the proxy forwards changes (every line of it).
    std::string forwarded;
    for (auto line : req.headers.get_all("x-forwarded-for")) {
        forwarded.append(line);
        forwarded.push_back('\n');
    }
    if (c->counted_by && *c->counted_by == forwarded) return;
    c->counted_by = std::move(forwarded);
    const std::string ip = client_of(req);
    // Without a forwarding header it stays the proxy's own.
    if (!c->peer || ip == c->peer->ip) return;
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        shed = conns.bound.move_to(c->ticket, address_share_key(ip));
        if (shed) victim = victim_of(conns, shed->id);
        open = conns.bound.open();
    }
    if (victim) close_victim(victim);
    if (shed) log_shed(*shed, ConnectionBound::Cause::address, open);
}

asio::awaitable<void> Server::Impl::make_room() {
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        shed = conns.bound.shed_one();
        if (shed) victim = victim_of(conns, shed->id);
        open = conns.bound.open();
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
    if (spare_fd >= 0) {
        ::close(spare_fd);
        // The acceptor is non-blocking: with no connection waiting, no wait.
        tcp::socket refused(accept_strand);
        beast::error_code ec;
        acceptor.accept(refused, ec);
        if (!ec) {
            auto peer = peer_of(refused);
            reset_socket(refused);
            log_refused(peer ? address_share_key(peer->ip) : std::string("unknown"),
                        ConnectionBound::Cause::descriptors, open);
        }
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        co_return;
    }
    // Neither: back off instead of spinning.
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
    co_await t.async_wait(tuple_awaitable);
}

asio::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    // Connections are dealt out to the I/O threads in turn.
    std::size_t turn = 0;
    for (;;) {
        auto strand = rt.io(turn++ % rt.io_count()).get_executor();
        auto conn = std::make_shared<Conn>(strand);
        auto [ec] = co_await acceptor.async_accept(conn->socket(), tuple_awaitable);
        if (ec) {
            if (draining || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            if (const std::uint64_t lines = shed_lines.admit("accept " + ec.message()))
                http_log().warn("accept failed: {}{}", ec.message(), since_last(lines));
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                co_await make_room();
            } else {
                asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
                co_await t.async_wait(tuple_awaitable);
            }
            continue;
        }
        if (draining) {
            beast::error_code ignored;
            conn->socket().close(ignored);
            co_return;
        }
        beast::error_code opt_ec;
        conn->socket().set_option(tcp::no_delay(true), opt_ec);
        conn->peer = peer_of(conn->socket());
        if (!admit(conn)) continue;
        asio::co_spawn(strand, serve(conn), asio::detached);
    }
}

// ---------------------------------------------------------------- body

// A body for memory is read in pieces of this size, each charged before a
// byte is read into it: a body holds what has arrived and at most one piece
// more, and is charged for that.
constexpr std::uint64_t kBodyPiece = 64 * 1024;
// The first piece of a body, this large, is read without a charge: the
// connection holds that much anyway (its request head may be far larger), and
// a sign-in of a few hundred bytes never waits behind other callers' bodies.
constexpr std::uint64_t kFreeBody = 8 * 1024;
// A body left unread by its answer is read and dropped up to this size, so
// that the connection stays open as it would have; a larger one closes it.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;

asio::awaitable<bool> Server::Impl::send_continue(Conn& c, const Request& req) {
    if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

BodyBudget::Hold Server::Impl::hold_for(const Request& req, BodyOwner owner) {
    if (owner.user_id) return budget.for_user(*owner.user_id);
    return budget.for_address(client_of(req));
}

std::string Server::Impl::address_owner(const Request& req) const {
    return "address " + address_share_key(client_of(req));
}

asio::awaitable<void> Server::Impl::look_at_disk() {
    if (floor->due()) {
        // A plain pointer: g++ 12 may destroy what a lambda given to
        // co_await holds twice. The server holds the floor for its life.
        DiskFloor* f = floor.get();
        co_await on_blocking_pool(rt, [f] { f->look(); });
    }
    budget.disk_room(floor->above_floor());
}

void Server::Impl::watch_spool() {
    if (spool_watch.exchange(true)) return;
    asio::co_spawn(rt.io(0).get_executor(), spool_ticks(shared_from_this()), asio::detached);
}

// A parameter, not a capture: the frame keeps what it names.
asio::awaitable<void> Server::Impl::spool_ticks(std::shared_ptr<Impl> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(tuple_awaitable);
        co_await self->look_at_disk();
        self->budget.make_way();
        if (self->budget.spool_waiting() > 0) continue;
        self->spool_watch = false;
        // One that began to wait just now found the watch running.
        if (self->budget.spool_waiting() == 0 || self->spool_watch.exchange(true)) break;
    }
}

namespace {

// While a body waits for room in its spool file (until `done`, on the
// connection's strand; `wait` is not touched after): its shown pace kept at
// the best seen, and `ends` set once its client has gone or it is asked to
// let go of its memory.
asio::awaitable<void> follow_spool_wait(std::shared_ptr<Conn> c, std::shared_ptr<bool> done, SpoolWait* wait,
                                        std::shared_ptr<Event> gone, std::shared_ptr<Event> ends) {
    asio::steady_timer timer(c->strand);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(tuple_awaitable);
        if (*done) co_return;
        wait->shown.store(std::max(wait->shown.load(), wait->pace_now()));
        if ((gone && gone->is_set()) || (wait->moving && wait->moving->asked)) ends->set();
    }
}

}  // namespace

asio::awaitable<bool> Server::Impl::spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
                                               std::chrono::steady_clock::time_point deadline, const Request& req,
                                               SpoolWait& wait) {
    if (hold.spooled() >= bytes) co_return true;
    co_await look_at_disk();
    watch_spool();
    wait.shown.store(std::max(wait.shown.load(), wait.pace_now()));
    auto done = std::make_shared<bool>(false);
    struct Done {
        std::shared_ptr<bool> done;
        ~Done() { *done = true; }
    } stop_following{done};
    auto ends = std::make_shared<Event>();
    if (req.client_gone && req.client_gone->is_set()) ends->set();
    asio::co_spawn(c.strand, follow_spool_wait(c.shared_from_this(), done, &wait, req.client_gone, ends),
                   asio::detached);
    const bool room = co_await hold_at_least(budget, hold, bytes, rt, deadline, req, true, &wait.shown, ends.get());
    co_return room;
}

void Server::Impl::log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace,
                                std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    const std::string address = address_share_key(client_of(req));
    const auto lines = body_lines.admit(pace.by_hold ? "408 held" : "408 rate", address);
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

asio::awaitable<BodyOutcome> Server::Impl::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                     const BodyPolicy& policy, BodyBudget::Hold& hold) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    auto declared = p.content_length();
    if (policy.limit && declared && *declared > *policy.limit) co_return BodyOutcome::TooLarge;
    // Past this a body for memory goes to a spool file, and is read back.
    const bool spools_when_large = !policy.limit || *policy.limit > kSpoolAbove;
    auto room_by = [this] { return std::chrono::steady_clock::now() + options.body_rate_window; };
    std::uint64_t total = 0;
    // The pace it has shown, for bodies that may give way to it while it
    // waits for room in its spool file: what it has sent (read, or waiting
    // on the socket) since its head came, over a quarter of a pace span at
    // least. A bare head shows none, and waits its turn.
    const auto began = std::chrono::steady_clock::now();
    SpoolWait spool_wait;
    spool_wait.pace_now = [&] {
        beast::error_code ec;
        const std::size_t waiting = c.socket().available(ec);
        const auto sent = static_cast<double>(total + buf.size() + (ec ? 0 : waiting));
        const auto least = std::chrono::duration<double>(budget.limits().pace_span).count() / 4;
        return sent / std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), least);
    };
    // Without a length, a body takes room for all its route may bring (its
    // user's share and the room there is at most) when it goes to a spool
    // file, so that those let in finish and a later one waits its turn;
    // what it did not use goes back once it is whole.
    auto unlengthed_room = [&] {
        return std::min({policy.limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                         budget.limits().spool_per_user, budget.spool_room()});
    };
    if (declared) {
        // One that could never be held is refused before a byte of it is
        // read (or asked for): read, it would only be refused at the end.
        const bool spooled = policy.to_file || (*declared > kSpoolAbove && spools_when_large);
        if (spooled) co_await look_at_disk();
        if (auto refusal = budget.never_fits(hold, *declared, !policy.to_file, spooled)) {
            hold.refused(refusal);
            log_refusal(req, hold, refusal, 0, *declared);
            co_return BodyOutcome::NoRoom;
        }
        // One for a spool file takes its whole room there before it is asked
        // for: the bodies let in can finish, and one that finds none waits
        // its turn, or is refused, before it is sent.
        if (spooled && !co_await spool_room(c, hold, *declared, room_by(), req, spool_wait))
            co_return BodyOutcome::NoRoom;
    } else if (policy.to_file) {
        co_await look_at_disk();
        if (!co_await spool_room(c, hold, unlengthed_room(), room_by(), req, spool_wait))
            co_return BodyOutcome::NoRoom;
    }
    if (!co_await send_continue(c, req)) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    BodyPace pace(options);

    auto too_slow = [&] {
        log_too_slow(req, hold.owner(), pace, total, declared);
        return BodyOutcome::TimedOut;
    };
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    auto next_piece = [&](std::uint64_t most) {
        if (declared) most = std::min(most, *declared - total);
        if (policy.limit) most = std::min(most, *policy.limit + 1 - total);
        return std::max<std::uint64_t>(most, 1);
    };
    // A body announced past kSpoolAbove goes to its spool file from the start.
    bool spool = policy.to_file || (declared && *declared > kSpoolAbove && spools_when_large);
    // The pieces of a body for memory; the last holds `fill` bytes.
    std::vector<std::string> pieces;
    std::size_t fill = 0;
    // A signed-in body never waits for memory while it arrives: one that
    // finds no room, or that is asked to make room for others, goes on in a
    // spool file (and is read back once whole), so that slow bodies cannot
    // keep others out. `moved`: why it went, for the log line.
    const bool may_move = !hold.anonymous();
    std::shared_ptr<MoveAsk> ask;
    std::string moved;
    auto stop_asking = [&] {
        if (!ask) return;
        hold.withdraw_move();
        c.move_ask.reset();
        ask.reset();
    };
    struct StopAsking {
        decltype(stop_asking)& f;
        ~StopAsking() { f(); }
    } stop_asking_at_end{stop_asking};
    if (!spool) {
        // A piece is added as the bytes arrive, never for the length announced
        // up front: a client may announce a large body and send none.
        while (!p.is_done()) {
            if (ask && ask->asked) {
                const auto bound = ask->bound.load();
                moved = fmt::format(
                    "other bodies waited for room in {} ({} bytes)", bound_text(bound, false),
                    bound == BodyBudget::Bound::share ? budget.limits().per_user : budget.limits().total);
                spool = true;
                break;
            }
            if (pieces.empty() || fill == pieces.back().size()) {
                const std::uint64_t step = next_piece(pieces.empty() ? kFreeBody : kBodyPiece);
                if (total + step > kSpoolAbove && spools_when_large) {
                    spool = true;
                    break;
                }
                if (total + step > kFreeBody) {
                    if (may_move && !ask) {
                        ask = std::make_shared<MoveAsk>();
                        c.move_ask = ask;
                        hold.offer_move([ask = ask, w = c.weak_from_this(),
                                         strand = c.strand](BodyBudget::Bound bound) {
                            ask->bound = bound;
                            ask->asked = true;
                            asio::post(strand, [ask, w] {
                                auto conn = w.lock();
                                if (!conn || conn->move_ask != ask) return;
                                beast::error_code ignored;
                                conn->socket().cancel(ignored);
                            });
                        });
                    }
                    // Nothing is charged before the bytes are there.
                    if (buf.size() == 0) {
                        auto ec = co_await paced_read(c, buf, p, pace, true, ask.get());
                        if (ec == asio::error::timed_out) co_return too_slow();
                        if (ec == asio::error::interrupted) continue;
                        if (ec) co_return BodyOutcome::Failed;
                    }
                    if (may_move) {
                        auto refusal = co_await await_task(
                            budget.raise(hold, rt, std::chrono::steady_clock::duration::zero(), total + step));
                        if (refusal.never_fits) {
                            log_refusal(req, hold, refusal, hold.in_memory(), total + step);
                            co_return BodyOutcome::NoRoom;
                        }
                        if (refusal) {
                            moved = fmt::format("{} ({} bytes) had no room for it",
                                                bound_text(refusal.bound, false), refusal.bound_bytes);
                            spool = true;
                            break;
                        }
                    } else if (!co_await hold_at_least(budget, hold, total + step, rt, room_by(), req)) {
                        co_return BodyOutcome::NoRoom;
                    }
                }
                pieces.emplace_back(static_cast<std::size_t>(step), '\0');
                fill = 0;
            }
            auto& body = p.get().body();
            body.data = pieces.back().data() + fill;
            body.size = pieces.back().size() - fill;
            std::size_t room = body.size;
            auto ec = co_await paced_read(c, buf, p, pace, false, ask.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec && ec != asio::error::interrupted) co_return BodyOutcome::Failed;
            const std::size_t got = room - p.get().body().size;
            fill += got;
            total += got;
            // Only a caller without a sign-in must turn over what it holds;
            // a signed-in body at the minimum rate stays within its user's share.
            if (hold.anonymous()) pace.held = total;
            if (policy.limit && total > *policy.limit) {
                req.body = join_pieces(pieces, *policy.limit);
                co_return BodyOutcome::TooLarge;
            }
        }
        if (!spool) {
            stop_asking();
            req.body = join_pieces(pieces, total);
            hold.keep(total);
            co_return BodyOutcome::Ok;
        }
    }

    // Streamed to a temporary file on the blocking pool, 64 KiB at a time:
    // bodies the route takes as a file, and bodies for memory that are large
    // or moved out of it, which are read back into a buffer of their exact
    // size at the end (growing a buffer would hold the old and the new one
    // at once). What goes into the file is charged to the spool files'
    // budget before it is written; the file goes when this returns (or,
    // taken as a file, with the request).
    // Its room in the spool files goes once its file has (a file taken by
    // the request goes with it, and its room when the request lets go).
    struct SpoolRoom {
        BodyBudget::Hold& hold;
        bool kept = false;
        ~SpoolRoom() {
            if (!kept) hold.drop_spool();
        }
    } spool_room_held{hold};
    std::shared_ptr<TempFile> file;
    int fd = -1;
    try {
        const auto& dir = router->temp_dir();
        file = co_await on_blocking_pool(rt, [&dir] { return std::make_shared<TempFile>(TempFile::create(dir)); });
        const std::string& path = file->path();
        fd = co_await on_blocking_pool(rt, [&path] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
    } catch (const std::exception& e) {
        http_log().error("cannot create a spool file for a request body: {}", e.what());
    }
    if (fd < 0) co_return BodyOutcome::Failed;
    const ExtraDescriptor spool_descriptor(c.ticket);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    // 0, or the errno of a failed write.
    auto write_out = [this, fd](const char* data, std::size_t n) {
        return on_blocking_pool(rt, [fd, data, n] {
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
    };
    // A full volume is a refusal like the floor's (503); anything else ends
    // the connection.
    auto write_failed = [&](int err) {
        if (is_full_volume_error(err)) {
            const BodyBudget::Refusal refusal{BodyBudget::Bound::disk, floor->floor(), false,
                                              BodyBudget::retry_spread(5)};
            hold.refused(refusal);
            log_refusal(req, hold, refusal, hold.spool_written(), hold.spooled());
            return BodyOutcome::NoRoom;
        }
        http_log().error("cannot write a request body to its spool file on {} ({}): {}", route_text(req),
                         hold.owner(), std::generic_category().message(err));
        return BodyOutcome::Failed;
    };
    // A body moved out of memory keeps its pieces there until they are
    // written, within one window for all of them.
    const auto move_by = room_by();
    std::uint64_t written = 0;
    if (!pieces.empty()) co_await look_at_disk();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t n = i + 1 == pieces.size() ? fill : pieces[i].size();
        if (n == 0) continue;
        // Its whole room at once. Its pieces held in memory meanwhile, it
        // gives way when asked to let go of them while it waits (a body let
        // in before it being read back).
        const std::uint64_t room = std::max<std::uint64_t>(declared ? *declared : unlengthed_room(), written + n);
        spool_wait.moving = ask && !ask->asked ? ask : nullptr;
        if (!co_await spool_room(c, hold, room, move_by, req, spool_wait)) {
            if (spool_wait.moving && spool_wait.moving->asked) {
                const auto bound = ask->bound.load();
                const BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
                hold.refused(refusal);
                http_log().info("request body refused with 503 on {} ({}): it gave way to bodies that waited for "
                                "room in {} ({} bytes) while it waited for room in the spool files; it holds {} bytes "
                                "in memory, {}",
                                route_text(req), hold.owner(), bound_text(bound, false),
                                bound == BodyBudget::Bound::share ? budget.limits().per_user : budget.limits().total,
                                hold.in_memory(), arrived_text(total, declared));
            }
            co_return BodyOutcome::NoRoom;
        }
        spool_wait.moving.reset();
        if (int err = co_await write_out(pieces[i].data(), n)) {
            co_return write_failed(err);
        }
        hold.wrote(n);
        written += n;
        std::string().swap(pieces[i]);
    }
    pieces.clear();
    if (!moved.empty()) {
        http_log().info("request body moved to a spool file on {} ({}): {}; it held {} bytes in memory",
                        route_text(req), hold.owner(), moved, hold.in_memory());
    }
    stop_asking();
    hold.moved_to_spool();
    pace.held = 0;

    // While it arrives it may be asked to give way to a body that finds no
    // room (its read is cut short then).
    auto give_way = std::make_shared<MoveAsk>();
    c.move_ask = give_way;
    hold.offer_give_way(
        [give_way, w = c.weak_from_this()] {
            give_way->asked = true;
            auto conn = w.lock();
            if (!conn) return;
            asio::post(conn->strand, [give_way, w] {
                auto conn = w.lock();
                if (!conn || conn->move_ask != give_way) return;
                beast::error_code ignored;
                conn->socket().cancel(ignored);
            });
        },
        total, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
    struct StopGiveWay {
        Conn& c;
        BodyBudget::Hold& hold;
        const std::shared_ptr<MoveAsk>& ask;
        ~StopGiveWay() {
            hold.withdraw_give_way();
            if (c.move_ask == ask) c.move_ask.reset();
        }
    } stop_give_way{c, hold, give_way};
    auto gave_way = [&] {
        BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
        hold.refused(refusal);
        http_log().info("request body refused with 503 on {} ({}): it gave way to a body that found no room in the "
                        "spool files; it holds {} bytes there, {}",
                        route_text(req), hold.owner(), hold.spooled(), arrived_text(total, declared));
        return BodyOutcome::NoRoom;
    };

    std::vector<char> chunk(kFileChunkSize);
    while (!p.is_done()) {
        if (give_way->asked) co_return gave_way();
        if (!co_await spool_room(c, hold, total + next_piece(chunk.size()), room_by(), req, spool_wait))
            co_return BodyOutcome::NoRoom;
        auto& body = p.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        // Time spent writing to disk is ours, not the client's: the pace
        // counts the socket reads only.
        auto ec = co_await paced_read(c, buf, p, pace, false, give_way.get());
        if (ec == asio::error::timed_out) co_return too_slow();
        if (ec == asio::error::interrupted) co_return gave_way();
        if (ec) co_return BodyOutcome::Failed;
        std::size_t got = chunk.size() - p.get().body().size;
        total += got;
        hold.progress(total);
        if (policy.limit && total > *policy.limit) co_return BodyOutcome::TooLarge;
        if (got == 0) continue;
        if (int err = co_await write_out(chunk.data(), got)) {
            co_return write_failed(err);
        }
        hold.wrote(got);
    }
    hold.withdraw_give_way();
    hold.trim_spool(total);
    if (policy.to_file) {
        req.body_file = file->path();
        req.body_file_owner = std::move(file);
        spool_room_held.kept = true;
        co_return BodyOutcome::Ok;
    }

    // Read back under the memory budget again, the file still held; waiting
    // for room asks bodies still arriving in memory to move out.
    if (!co_await hold_at_least(budget, hold, total, rt, room_by(), req)) co_return BodyOutcome::NoRoom;
    std::string whole(static_cast<std::size_t>(total), '\0');
    bool read_back = co_await on_blocking_pool(rt, [fd, &whole] {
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
        http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(req),
                         hold.owner());
        co_return BodyOutcome::Failed;
    }
    req.body = std::move(whole);
    file.reset();
    co_return BodyOutcome::Ok;
}

asio::awaitable<BodyOutcome> Server::Impl::discard_body(Conn& c, beast::flat_buffer& buf, Parser& p,
                                                        const Request& req) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    if (auto declared = p.content_length(); declared && *declared > kDiscardLimit) co_return BodyOutcome::TooLarge;
    if (!co_await send_continue(c, req)) co_return BodyOutcome::Failed;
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

namespace {

// A body that the router has read when it gets to a handler that takes one.
// The read runs on the connection's thread while the connection loop waits
// for the handler, so no two operations touch the stream at once.
class PendingBody final : public BodyLoader {
public:
    using Reader = std::function<asio::awaitable<BodyOutcome>(Request&, const BodyPolicy&, BodyBudget::Hold&)>;
    using Holder = std::function<BodyBudget::Hold(const Request&, BodyOwner)>;
    PendingBody(Strand strand, BodyPolicy policy, Holder holder, Reader reader)
        : strand_(strand), policy_(policy), limit_(policy.limit), holder_(std::move(holder)), reader_(std::move(reader)) {}

    Task<void> load(Request& req, BodyOwner owner, std::optional<std::uint64_t> cap) override {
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

    std::optional<std::uint64_t> limit() const override { return limit_; }
    bool started() const { return started_; }
    BodyOutcome outcome() const { return outcome_; }
    // Gives the bytes back once the request has let go of its body.
    void release() { hold_.reset(); }

private:
    struct Run {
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

    Strand strand_;
    BodyPolicy policy_;
    std::optional<std::uint64_t> limit_;
    Holder holder_;
    Reader reader_;
    std::optional<BodyBudget::Hold> hold_;
    bool started_ = false;
    BodyOutcome outcome_ = BodyOutcome::Ok;
};

// ---------------------------------------------------------------- streamed body

// The body of a route that reads it as it arrives. The handler's reads run
// on the connection's thread; the connection loop waits for the handler, so
// no two reads touch the stream at once.
struct StreamedBody final : BodySource {
    StreamedBody(const ServerOptions& o, Conn& conn, beast::flat_buffer& b, Parser& parser, const Request& r,
                 std::optional<std::uint64_t> lim)
        : options(o), c(conn), buf(b), p(parser), req(r), limit(lim), pace(o), continue_sent(conn.strand) {}

    Task<std::size_t> read(char* out, std::size_t cap) override {
        if (failed || timed_out) throw BodyReadError("request body could not be read");
        if (cap == 0 || p.is_done() || too_large_) co_return 0;
        Piece piece{this, out, cap, 0, {}};
        std::size_t n = co_await piece;
        if (failed || timed_out) throw BodyReadError(timed_out ? "request body timed out" : "request body could not be read");
        co_return n;
    }
    bool too_large() const override { return too_large_; }
    bool complete() const { return p.is_done(); }

    // Before an answer goes out while the body is still read: no "100
    // Continue" after it, and none being written beside it.
    asio::awaitable<void> settle_continue() {
        continued = true;
        while (continuing) {
            continue_sent.expires_at(asio::steady_timer::time_point::max());
            co_await continue_sent.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    // The answer is out: a read still waiting for the client ends now.
    void interrupt() {
        interrupted = true;
        if (in_flight) {
            beast::error_code ignored;
            c.socket().cancel(ignored);
        }
    }

    asio::awaitable<std::size_t> read_piece(char* out, std::size_t cap) {
        if (!continued) {
            continued = true;
            // Asked for only now that the handler wants the body.
            if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                continuing = true;
                beast::error_code broken = co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout);
                continuing = false;
                continue_sent.cancel();
                if (broken) {
                    failed = true;
                    co_return 0;
                }
            }
        }
        std::size_t got = 0;
        while (got == 0 && !p.is_done() && !interrupted) {
            auto& pb = p.get().body();
            pb.data = out;
            pb.size = cap;
            in_flight = true;
            auto ec = co_await paced_read(c, buf, p, pace);
            in_flight = false;
            if (interrupted) ec = asio::error::operation_aborted;
            if (ec == asio::error::timed_out) {
                timed_out = true;
                co_return 0;
            }
            if (ec) {
                failed = true;
                if (!interrupted && req.client_gone) req.client_gone->set();
                co_return 0;
            }
            got = cap - p.get().body().size;
        }
        if (interrupted) {
            failed = true;
            co_return 0;
        }
        total += got;
        if (limit && total > *limit) {
            got -= static_cast<std::size_t>(total - *limit);
            total = *limit;
            too_large_ = true;
        }
        co_return got;
    }

    struct Piece {
        StreamedBody* self;
        char* out;
        std::size_t cap;
        std::size_t got;
        std::exception_ptr error;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            asio::co_spawn(self->c.strand, self->read_piece(out, cap), [this, h](std::exception_ptr e, std::size_t n) {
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

    const ServerOptions& options;
    Conn& c;
    beast::flat_buffer& buf;
    Parser& p;
    const Request& req;
    std::optional<std::uint64_t> limit;
    BodyPace pace;
    std::uint64_t total = 0;
    bool continued = false;   // the "100 Continue" question is settled
    bool continuing = false;  // ... and its answer is being written
    asio::steady_timer continue_sent;
    bool in_flight = false;  // a socket read is pending
    bool interrupted = false;
    bool failed = false;
    bool timed_out = false;
    bool too_large_ = false;
};

}  // namespace

// ---------------------------------------------------------------- write

asio::awaitable<bool> Server::Impl::write_response(Conn& c, const Request& req, Response res, bool& keep_alive,
                                                   bool may_watch) {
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
        auto fs = std::make_shared<FileStream>(rt, *file);
        length = file->length;
        bool opened = true;
        try {
            if (!bodiless) co_await await_task(fs->open());
        } catch (const std::exception& e) {
            http_log().error("cannot open response file: {}", e.what());
            opened = false;
        }
        if (!opened) co_return co_await write_response(c, req, internal_error_response(), keep_alive);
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
        co_return co_await send_text_blocks(c, *blocks, out);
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
        if (draining) c.cancel_watched();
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
    bool ok = co_await send_stream_body(c, *stream, writes, framing, length);
    co_await unwatch();
    co_return ok;
}

asio::awaitable<bool> Server::Impl::send_text_blocks(Conn& c, TextBlocks& blocks, const std::string& head) {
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

asio::awaitable<bool> Server::Impl::send_stream_body(Conn& c, BodyStream& stream, AnswerWrites& writes,
                                                     Framing framing, std::optional<std::uint64_t> length) {
    std::uint64_t sent = 0;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await await_task(stream.next());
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

// ---------------------------------------------------------------- WebSocket upgrade

asio::awaitable<void> Server::Impl::run_websocket(std::shared_ptr<Conn> c, Request& req, Response res) {
    // The HTTP deadlines end here; the WebSocket's own time-outs (handshake,
    // idle with pings) take over.
    c->stream.expires_never();
    auto conn = std::make_shared<WsConn>(c->stream.release_socket(), c->strand, c->ticket);
    // Upgraded connections are not part of the drain; they stay in the bound.
    upgraded(c, conn);
    auto& stream = conn->stream();
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
    // A client that does not answer the server's close within this is dropped.
    timeouts.handshake_timeout = options.websocket_close_wait;
    stream.set_option(timeouts);
    Headers extra = res.headers;
    stream.set_option(ws::stream_base::decorator([extra](ws::response_type& r) {
        for (const auto& [name, value] : extra.entries()) {
            if (framing_header(name) || iequals(name, "upgrade") || iequals(name, "content-type") ||
                !header_ok(name, value)) {
                continue;
            }
            r.insert(name, value);
        }
    }));
    // The sockets one owner holds open are bounded: past it the newest is
    // upgraded and closed at once, as its handler refuses one.
    const WebSocketOwner& owner_of = res.websocket_owner;
    std::string owner;
    bool placed = false;
    if (owner_of.counted) {
        owner = owner_of.user ? fmt::format("user {}", *owner_of.user) : "address " + address_share_key(client_of(req));
        placed = take_ws_place(owner);
    }
    struct Place {
        Impl& impl;
        const std::string& owner;
        bool held;
        ~Place() {
            if (held) impl.give_ws_place(owner);
        }
    } place{*this, owner, placed};

    bhttp::request<bhttp::empty_body> up;
    up.method_string(req.method);
    up.target(req.target);
    up.version(req.version);
    for (const auto& [name, value] : req.headers.entries()) up.insert(name, value);
    auto [ec] = co_await stream.async_accept(up, tuple_awaitable);
    if (ec) {
        conn->shutdown_socket();
        remove(c);
        co_return;
    }
    if (owner_of.counted && !placed) {
        log_ws_refused(owner, req);
        try {
            co_await await_task(conn->close(owner_of.refusal_code, {}));
        } catch (const std::exception&) {
        }
    } else {
        try {
            co_await await_task(res.websocket(conn));
        } catch (const std::exception& e) {
            log::root().error("websocket session failed: {}", e.what());
        }
        try {
            co_await await_task(close_if_open(conn));
        } catch (...) {
        }
    }
    conn->shutdown_socket();
    remove(c);
}

void Server::Impl::log_ws_refused(const std::string& owner, const Request& req) {
    const auto lines = shed_lines.admit("websockets", owner);
    if (!lines) return;
    http_log().warn("refusing WebSocket of {} on {}: {} of its WebSockets open, the bound{}", owner, route_text(req),
                    options.owner_max_websockets, since_last(lines, "owners"));
}

// ---------------------------------------------------------------- connection loop

asio::awaitable<void> Server::Impl::close_connection(std::shared_ptr<Conn> c, bool linger) {
    beast::error_code ec;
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

asio::awaitable<BodyOutcome> Server::Impl::read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf,
                                                          Parser& p, Request& req, const BodyPolicy& policy,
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

namespace {

// The request head, read whole before it is parsed: its lines are counted as
// its bytes arrive, so that a head of too many costs no more than its reads.
asio::awaitable<beast::error_code> read_head(Conn& c, beast::flat_buffer& buf, Parser& p, const ServerOptions& o) {
    HeadLines lines(o.header_lines);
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

}  // namespace

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    // What a connection holds of its client's bytes at once: a head, a chunk
    // line or a trailer past it is refused, whatever its client keeps sending.
    beast::flat_buffer buf(options.header_limit + 64 * 1024);
    c->buf = &buf;
    bool linger = false;
    // The watch of the request being served; a request left unfinished when
    // the connection goes has lost its client.
    std::shared_ptr<GoneWatch> serving;
    // A refusal of the request's framing: answered, and nothing after it read.
    auto refuse = [&](int status) {
        return write_all(c->stream, asio::buffer(refusal_answer(status)), options.write_stall_timeout);
    };
    try {
        for (;;) {
            if (draining) break;
            // The last chunk is seen once its whole trailer is buffered, and
            // before the trailer's fields are parsed; its extensions lie in
            // the buffer, where the line goes on.
            auto trailer_bound = [&buf, max = options.header_lines](std::uint64_t size, beast::string_view ext,
                                                                   beast::error_code& ec) {
                if (size != 0) return;
                const char* begin = static_cast<const char*>(buf.data().data());
                const char* end = begin + buf.size();
                if (ext.data() < begin || ext.data() > end) return;
                if (!trailer_fits({ext.data(), static_cast<std::size_t>(end - ext.data())}, max))
                    ec = bhttp::error::header_limit;
            };
            std::optional<Parser> parser;
            parser.emplace();
            auto& p = *parser;
            p.header_limit(static_cast<std::uint32_t>(options.header_limit));
            p.body_limit(boost::none);
            p.on_chunk_header(trailer_bound);

            // A new connection gets the head time-out from accept; between
            // requests the idle time-out runs until the next request's first
            // byte, and the head time-out from there. Pipelined bytes already
            // buffered start the head time-out at once.
            if (!c->answered) {
                c->stream.expires_after(options.header_timeout);
            } else if (buf.size() == 0) {
                c->stream.expires_after(options.idle_timeout);
            }
            // Between requests with nothing of the next one yet it is idle;
            // a new connection, or one whose next head has begun, waits for
            // its head.
            const bool between = c->answered && buf.size() == 0;
            if (!c->ticket.set_stage(between ? Stage::idle : Stage::head)) break;
            if (buf.size() == 0) {
                c->idle = true;
                auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kReadBuffer), tuple_awaitable);
                c->idle = false;
                if (ec) {
                    if (ec == beast::error::timeout) {
                        http_log().debug("closing a connection with no request for {} ms",
                                         (c->answered ? options.idle_timeout : options.header_timeout).count());
                    }
                    break;
                }
                buf.commit(n);
                if (between && !c->ticket.set_stage(Stage::head)) break;
            }
            if (c->answered) c->stream.expires_after(options.header_timeout);

            auto ec = co_await read_head(*c, buf, p, options);
            if (ec) {
                if (ec == beast::error::timeout) {
                    // The stream is closed already; nothing can be answered.
                    http_log().debug("closing a connection whose request head did not arrive within {} ms",
                                     options.header_timeout.count());
                } else if (!is_quiet_error(ec) && c->socket().is_open()) {
                    co_await refuse(ec == bhttp::error::header_limit ? 431 : 400);
                    linger = true;
                }
                break;
            }

            Request req;
            {
                const auto& msg = p.get();
                req.method = std::string(msg.method_string());
                auto target = msg.target();
                req.target = std::string(target);
                auto q = target.find('?');
                req.path = std::string(target.substr(0, q));
                if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
                req.version = static_cast<int>(msg.version());
                req.headers.reserve(16);
                for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
                req.peer = c->peer;
            }
            if (req.path.empty()) req.path = "/";
            if (auto refused = head_refusal(req.version, req.headers)) {
                co_await refuse(*refused);
                linger = true;
                break;
            }
            // From here on it is served: shed while its head arrived, it ends.
            if (!c->ticket.set_stage(Stage::served)) break;
            if (c->via_proxy) count_for_client(c, req);
            bool keep_alive = p.keep_alive();
            req.client_gone = std::make_shared<Event>();
            serving = std::make_shared<GoneWatch>(c, req.client_gone);
            serving->start();

            Match match = router->match(req);
            auto declared = p.content_length();
            const bool over_limit = match.body.limit && declared && *declared > *match.body.limit;
            std::optional<StreamedBody> streamed;
            std::optional<PendingBody> pending;
            if (match.body.stream) {
                streamed.emplace(options, *c, buf, p, req, match.body.limit);
                if (over_limit) {
                    streamed->too_large_ = true;
                    req.body_too_large = true;
                }
                req.body_stream = &*streamed;
            } else if (over_limit) {
                // Refused on its announced length; the body is still on the wire.
                req.body_too_large = true;
                keep_alive = false;
                linger = true;
            } else if (!p.is_done()) {
                pending.emplace(
                    c->strand, match.body, [this](const Request& r, BodyOwner owner) { return hold_for(r, owner); },
                    [this, c, &buf, &p](Request& r, const BodyPolicy& policy, BodyBudget::Hold& hold) {
                        return read_lazy_body(c, buf, p, r, policy, hold);
                    });
                req.body_loader = &*pending;
            }
            // No deadline while the handler runs.
            c->stream.expires_never();

            Response res = co_await await_task(router->dispatch(req, match));
            req.body_loader = nullptr;
            auto stop_reads = std::move(req.stop_body_reads);
            // A handler that goes on reading the body while its answer goes
            // out (full duplex) lets go of it once the answer is sent.
            const bool duplex = streamed && stop_reads && !streamed->failed && !streamed->timed_out && !res.websocket;
            if (streamed && !duplex) {
                if (stop_reads) co_await await_task(stop_reads());
                req.body_stream = nullptr;
                if (streamed->failed) {
                    if (c->bad_body_framing) {
                        co_await refuse(400);
                        linger = true;
                    }
                    break;
                }
                if (streamed->timed_out) {
                    log_too_slow(req, address_owner(req), streamed->pace, streamed->total, declared);
                    res = body_timeout_response();
                    keep_alive = false;
                } else if (!streamed->complete()) {
                    // What the handler left unread is still on the wire.
                    keep_alive = false;
                    linger = true;
                }
                streamed.reset();
            }
            bool watch = true;
            if (duplex) {
                // Whether the body will be whole by the end is not known yet.
                if (!streamed->complete()) {
                    keep_alive = false;
                    watch = false;  // the body's own reads notice a client that leaves
                }
                co_await streamed->settle_continue();
            }
            if (pending) {
                BodyOutcome outcome = pending->outcome();
                if (!pending->started()) {
                    // Answered without its body: drop a small one and go on as
                    // if it had been read; close after a large one.
                    outcome = co_await discard_body(*c, buf, p, req);
                    if (outcome == BodyOutcome::TimedOut) outcome = BodyOutcome::TooLarge;
                }
                if (outcome == BodyOutcome::Failed) {
                    if (c->bad_body_framing) {
                        co_await refuse(400);
                        linger = true;
                    }
                    break;
                }
                if (outcome == BodyOutcome::TimedOut) keep_alive = false;
                if (outcome == BodyOutcome::TooLarge || outcome == BodyOutcome::NoRoom) {
                    keep_alive = false;
                    linger = true;
                }
                std::string().swap(req.body);
                req.body_file_owner.reset();
                pending->release();
                pending.reset();
            }

            if (res.websocket) {
                if (is_websocket_upgrade(req) && !draining) {
                    std::exchange(serving, nullptr)->stop();
                    co_await run_websocket(c, req, std::move(res));
                    co_return;
                }
                res = Response::text("Connection header did not include 'upgrade'", 400);
            }
            if (draining) keep_alive = false;
            bool ok = co_await write_response(*c, req, std::move(res), keep_alive, watch);
            if (duplex) {
                streamed->interrupt();
                co_await await_task(stop_reads());
                req.body_stream = nullptr;
                if (!streamed->complete()) linger = !streamed->failed || streamed->interrupted;
                streamed.reset();
            }
            c->answered = true;
            if (ok) std::exchange(serving, nullptr)->stop();
            if (!ok) {
                linger = false;
                break;
            }
            if (!keep_alive) break;
        }
    } catch (const std::exception& e) {
        http_log().error("connection failed: {}", e.what());
    }
    if (serving) serving->left();
    serving.reset();
    c->buf = nullptr;
    co_await close_connection(c, linger);
    remove(c);
}

// ---------------------------------------------------------------- Server

Server::Server(IoRuntime& rt, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(router), options)) {}

Server::~Server() {
    // Connections keep the Impl alive; the listener goes with the Server.
    auto impl = impl_;
    asio::dispatch(impl->accept_strand, [impl] {
        beast::error_code ec;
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
    beast::error_code ec;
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
            beast::error_code rec;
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
        beast::error_code bec;
        if (a.is_open()) a.close(bec);
        a.open(ep.protocol(), bec);
        if (!bec) a.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) a.bind(ep, bec);
        if (!bec) a.listen(impl_->options.backlog, bec);
        if (!bec) co_return;
        last_error = bec.message();
        beast::error_code ignored;
        a.close(ignored);
    }
    throw ListenError(last_error);
}

void Server::listen_blocking(const std::string& address) { sync_wait(listen(address)); }

std::uint16_t Server::local_port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::start() {
    if (impl_->started.exchange(true)) return;
    // make_room's accept must not block.
    beast::error_code ignored;
    impl_->acceptor.non_blocking(true, ignored);
    asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
}

std::size_t Server::open_connections() const {
    std::lock_guard lock(impl_->conns.mutex);
    return impl_->conns.http.size();
}

Task<bool> Server::shutdown(std::chrono::seconds bound) {
    auto impl = impl_;
    impl->draining = true;
    asio::dispatch(impl->accept_strand, [impl] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    // Idle keep-alive connections go now; busy ones close after their answer.
    for (auto& c : impl->snapshot()) {
        asio::dispatch(c->strand, [c] {
            if (c->idle) {
                beast::error_code ec;
                c->socket().cancel(ec);
            }
            // Streams that can end early do so now, as if their client left.
            c->cancel_watched();
        });
    }
    if (co_await impl->open_conns.drained_for(impl->rt, bound)) co_return true;
    http_log().warn("drain bound of {} s reached with {} connection(s) open; closing them", bound.count(),
                    open_connections());
    for (auto& c : impl->snapshot()) {
        asio::dispatch(c->strand, [c] {
            beast::error_code ec;
            c->socket().shutdown(tcp::socket::shutdown_both, ec);
            c->socket().close(ec);
        });
    }
    co_return false;
}

bool Server::shutdown_blocking(std::chrono::seconds bound) { return sync_wait(shutdown(bound)); }

}  // namespace pagelark::http
