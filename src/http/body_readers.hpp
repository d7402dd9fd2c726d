#pragma once
// The two ways a handler gets its body from the connection: read whole before
// it runs (PendingBody), or as it arrives (StreamedBody). Private to the
// connection loop (connection.cpp).
#include <boost/asio/co_spawn.hpp>
#include <coroutine>
#include <exception>

#include "http/body_source.hpp"
#include "http/connection_parts.hpp"

namespace pagelark::http::wire {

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

}  // namespace pagelark::http::wire
