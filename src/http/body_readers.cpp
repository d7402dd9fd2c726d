// A body's reads at its pace: each read cut when the window of the pace runs
// out, with the connection left open so that the request can be answered;
// the readers a handler gets its body from, and a body dropped unread.
#include "http/body_readers.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <coroutine>
#include <exception>

#include "core/event.hpp"
#include "http/answer_write.hpp"
#include "http/request_framing.hpp"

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
    // Beast shrinks body().size as it fills the buffer, so the room before the read less the size
    // after it is what arrived: 16384 before and 15384 after means 1000 bytes.
    const std::size_t room = wait_only ? 0 : p.get().body().size;
    const auto began = std::chrono::steady_clock::now();
    // Waiting for the client's bytes of a body its handler has not yet seen,
    // the connection may be shed to make room; once shed it reads no more.
    const bool sheddable = p.sheddable;
    if (sheddable && !c.ticket.set_stage(Stage::body, pace.on_pace(began))) co_return asio::error::connection_reset;
    auto clock = std::make_shared<PaceClock>(c.strand);
    // pace.left can fall below zero, because record() subtracts the whole wait of a read that
    // missed its quota; the clamp then makes the clock fire at once.
    clock->timer.expires_after(std::max(pace.left, std::chrono::steady_clock::duration::zero()));
    // The weak pointer keeps a pending timer from holding the connection alive. Cancelling the
    // timer cannot call back a handler already queued, so without the check of `over` a late
    // firing would cancel whatever the socket does next.
    clock->timer.async_wait([w = c.weak_from_this(), clock](boost::system::error_code ec) {
        if (ec || clock->over) return;
        auto conn = w.lock();
        if (!conn) return;
        clock->timed_out = true;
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
    // Left before the outcome is looked at: a false here means the connection was shed during the
    // wait, and that outranks whatever the read returned.
    const bool shed = sheddable && !c.ticket.set_stage(Stage::served);
    clock->over = true;
    clock->timer.cancel();
    if (shed) co_return asio::error::connection_reset;
    // The parser reports need_buffer when the caller's buffer is full, which is how a read
    // normally stops, not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (malformed_body(ec)) p.bad_framing = true;
    // A wait records zero bytes, so it only uses up time. The quota still needed is at least 1, so
    // zero bytes can never start a new window.
    pace.record(got, std::chrono::steady_clock::now() - began);
    // Checked ahead of `ec`, because the clock's cancel shows up there as a plain
    // operation_aborted. The same error counts as interrupted only if the move was asked for.
    if (clock->timed_out) co_return asio::error::timed_out;
    if (ec == asio::error::operation_aborted && ask && ask->asked) co_return asio::error::interrupted;
    co_return ec;
}

bool expects_continue(const Request& req) {
    const auto expect = req.header("expect");
    return expect && iequals(*expect, "100-continue");
}

// True also when the client did not ask for the line, so callers take false as a broken
// connection.
asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options) {
    if (expects_continue(req)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

asio::awaitable<BodyOutcome> discard_body(const ServerOptions& options, Conn& c, beast::flat_buffer& buf, Parser& p,
                                          const Request& req) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    // Refused before "100 Continue" goes out, so a waiting client is not invited to send a body
    // that would be dropped. A chunked body announces no length and is caught by the running total
    // below.
    if (auto declared = p.content_length(); declared && *declared > kDiscardLimit) co_return BodyOutcome::TooLarge;
    if (!co_await send_continue(c, req, options)) co_return BodyOutcome::Failed;
    // Comes after the write above, which has its own stall timeout; from here the pace's clock
    // limits each read.
    c.stream.expires_never();
    BodyPace pace(options);
    std::array<char, 16 * 1024> sink;
    std::uint64_t total = 0;
    while (!p.is_done()) {
        auto& body = p.get().body();
        // Set again each round, since the parser moves the pointer and shrinks the size as it
        // writes.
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
    // Lets the handler's task wait for an Asio coroutine: it always suspends, and the completion
    // handler resumes it. The object lives in load()'s frame, which stays put while suspended, so
    // the captured `this` holds until then.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        PendingBody* s = self;
        asio::co_spawn(s->strand_, s->reader_(*req, s->policy_, *s->hold_),
                       [this, h](std::exception_ptr e, BodyOutcome o) {
                           error = e;
                           self->outcome_ = o;
                           // Resuming comes last: load() may run to its end inside this call and
                           // take this object with it.
                           h.resume();
                       });
    }
    void await_resume() const noexcept {}
};

PendingBody::PendingBody(Strand strand, BodyPolicy policy, Holder holder, Reader reader)
    : strand_(strand), policy_(policy), limit_(policy.limit), holder_(std::move(holder)), reader_(std::move(reader)) {}

Task<void> PendingBody::load(Request& req, BodyOwner owner, std::optional<std::uint64_t> cap) {
    started_ = true;
    // The cap can only tighten the policy: with a limit of 10 MB, a cap of 2 MB gives 2 and a cap
    // of 20 MB leaves 10. limit() still reports the policy's own value.
    if (cap && (!policy_.limit || *cap < *policy_.limit)) policy_.limit = cap;
    // Must be in place before the read starts, which is handed a reference to it; it is kept after
    // load() returns, until release().
    hold_.emplace(holder_(req, owner));
    Run run{this, &req, {}};
    co_await run;
    if (run.error) std::rethrow_exception(run.error);
    switch (outcome_) {
        case BodyOutcome::Ok:
            break;
        case BodyOutcome::TooLarge:
            // Not thrown: load() returns normally and the request carries the flag.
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
    // The same bridge as PendingBody::Run, living in read()'s frame, but it also carries the byte
    // count back.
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
    // Zero means no more bytes, not that the body is whole: complete() and too_large() tell the
    // cases apart.
    if (cap == 0 || p_.is_done() || too_large_) co_return 0;
    Piece piece{this, out, cap, 0, {}};
    std::size_t n = co_await piece;
    // read_piece() reports trouble as zero bytes plus a flag; without this check the handler would
    // take a broken body for a finished one.
    if (failed_ || timed_out_)
        throw BodyReadError(timed_out_ ? "request body timed out" : "request body could not be read");
    co_return n;
}

bool StreamedBody::complete() const { return p_.is_done(); }

asio::awaitable<void> StreamedBody::settle_continue() {
    // Set first, so that a read_piece() starting later sends nothing. The timer serves only as a
    // signal: it never expires by itself, and read_piece() cancels it once its write is over.
    continued_ = true;
    while (continuing_) {
        continue_sent_.expires_at(asio::steady_timer::time_point::max());
        co_await continue_sent_.async_wait(tuple_awaitable);
    }
}

void StreamedBody::interrupt() {
    interrupted_ = true;
    // The socket is cancelled only while a body read is pending, so other operations on it are
    // left alone; otherwise the flag alone stops read_piece().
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
        // Cleared before the cancel, so that a woken settle_continue() finds it false and leaves
        // its loop.
        continuing_ = false;
        continue_sent_.cancel();
        if (!sent) {
            failed_ = true;
            co_return 0;
        }
    }
    std::size_t got = 0;
    // A read may take in only chunk framing and yield no body bytes; returning that zero would
    // look like the end of the body.
    while (got == 0 && !p_.is_done() && !interrupted_) {
        auto& pb = p_.get().body();
        pb.data = out;
        pb.size = cap;
        in_flight_ = true;
        auto ec = co_await paced_read(c_, buf_, p_, pace_);
        in_flight_ = false;
        // The read may have succeeded just before the cancel reached it, so an interrupt overrides
        // its result.
        if (interrupted_) ec = asio::error::operation_aborted;
        if (ec == asio::error::timed_out) {
            timed_out_ = true;
            co_return 0;
        }
        if (ec) {
            failed_ = true;
            // An interrupted read ended from this side, so the client is not reported as gone.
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
        // Only bytes within the limit are handed on: with a limit of 1000, 900 already read and
        // 300 arriving, the total of 1200 is 200 over, so 100 are returned. A body of exactly 1000
        // is not marked too large.
        got -= static_cast<std::size_t>(total_ - *limit_);
        total_ = *limit_;
        too_large_ = true;
    }
    co_return got;
}

}  // namespace pagelark::http::wire
