// The answer's writes: its head, its body at the pace of a held answer, and
// the line that says why an answer was cut.
#include "http/answer_write.hpp"

#include <sys/ioctl.h>

#include <array>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "http/connection_log.hpp"
#include "http/file_stream.hpp"
#include "http/task_bridge.hpp"
#include "http/text_blocks.hpp"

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

// Where this frame's end is inlined (Release, -O3), g++ 12 pairs the class
// operator new of Asio's coroutine frames with the std::free inside Asio's
// aligned_delete and reports a mismatch that is not there: both ends go
// through Asio's recycling allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> write_answer(const ServerHandles& server, Conn& c, AnswerHeads& heads, const Request& req,
                                   Response res, bool& keep_alive, bool may_watch) {
    const ServerOptions& options = server.options;
    const bool head = req.method == "HEAD";
    const bool bodiless = head || res.status < 200 || res.status == 204 || res.status == 304;
    // One answer at a time per connection: its head buffer is reused.
    std::string& out = heads.buf;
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
        if (!opened) co_return co_await write_answer(server, c, heads, req, internal_error_response(), keep_alive, true);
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
#pragma GCC diagnostic pop

}  // namespace

// The answer's coroutines are this file's own: a frame of a name seen outside
// that held this file's types would be warned of (-Wsubobject-linkage) when
// the connection's files are compiled as one.
asio::awaitable<bool> write_response(const ServerHandles& server, Conn& c, AnswerHeads& heads, const Request& req,
                                     Response res, bool& keep_alive, bool may_watch) {
    return write_answer(server, c, heads, req, std::move(res), keep_alive, may_watch);
}

}  // namespace pagelark::http::wire
