#pragma once
// A body's reads from the connection: each at the body's pace, and the two
// ways a handler gets its body, read whole before it runs (PendingBody) or
// as it arrives (StreamedBody); a body its answer did not need is dropped
// (body_readers.cpp).
#include <boost/beast/http/buffer_body.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <optional>

#include "http/body_hold.hpp"
#include "http/body_pace.hpp"
#include "http/body_source.hpp"

namespace pagelark::http::wire {

// A request's parser, whose body goes into the buffers its reader sets.
struct Parser : boost::beast::http::request_parser<boost::beast::http::buffer_body> {
    // A body read met chunked framing that does not parse: the request is
    // refused and nothing after it read.
    bool bad_framing = false;
    // A body read before its handler runs, of a caller without a sign-in:
    // the connection may be shed while it waits for the client's bytes.
    bool sheddable = false;
};

// The clock of one paced read: it cuts the read (cancels the socket's
// operations) when the window of its pace runs out. Shared with its timer's
// handler, which may run after the read has ended.
struct PaceClock {
    explicit PaceClock(Strand s) : timer(s) {}
    asio::steady_timer timer;
    bool over = false;       // the read has ended: a late firing does nothing
    bool timed_out = false;  // it fired while the read was pending
};

// One read of body bytes through the parser (into the body buffer the caller
// set), or with `wait_only` a wait until some are there, cut when the window
// of `pace` runs out: then the error is timed_out and the socket is still
// open, so the request can be answered. Once `ask` is asked it ends early
// with interrupted, having read nothing.
asio::awaitable<boost::system::error_code> paced_read(Conn& c, beast::flat_buffer& buf, Parser& p, BodyPace& pace,
                                                      bool wait_only = false, const MoveAsk* ask = nullptr);

bool expects_continue(const Request& req);
// "100 Continue" when the client waits for it; false when it could not be
// written.
asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options);

// Reads and drops a body its answer did not need, up to a small bound: past
// it, TooLarge (the connection closes).
asio::awaitable<BodyOutcome> discard_body(const ServerOptions& options, Conn& c, beast::flat_buffer& buf, Parser& p,
                                          const Request& req);

// A body that the router has read when it gets to a handler that takes one.
// The read runs on the connection's thread while the connection loop waits
// for the handler, so no two operations touch the stream at once.
class PendingBody final : public BodyLoader {
public:
    using Reader = std::function<asio::awaitable<BodyOutcome>(Request&, const BodyPolicy&, BodyBudget::Hold&)>;
    using Holder = std::function<BodyBudget::Hold(const Request&, BodyOwner)>;
    PendingBody(Strand strand, BodyPolicy policy, Holder holder, Reader reader);

    Task<void> load(Request& req, BodyOwner owner, std::optional<std::uint64_t> cap) override;
    std::optional<std::uint64_t> limit() const override { return limit_; }
    bool started() const { return started_; }
    BodyOutcome outcome() const { return outcome_; }
    // Gives the bytes back once the request has let go of its body.
    void release() { hold_.reset(); }

private:
    struct Run;

    Strand strand_;
    BodyPolicy policy_;
    std::optional<std::uint64_t> limit_;
    Holder holder_;
    Reader reader_;
    std::optional<BodyBudget::Hold> hold_;
    bool started_ = false;
    BodyOutcome outcome_ = BodyOutcome::Ok;
};

// The body of a route that reads it as it arrives. The handler's reads run
// on the connection's thread; the connection loop waits for the handler, so
// no two reads touch the stream at once.
class StreamedBody final : public BodySource {
public:
    StreamedBody(const ServerOptions& o, Conn& conn, beast::flat_buffer& b, Parser& parser, const Request& r,
                 std::optional<std::uint64_t> lim);

    Task<std::size_t> read(char* out, std::size_t cap) override;
    bool too_large() const override { return too_large_; }
    // Refused on its announced length before a byte was read.
    void refuse_as_too_large() { too_large_ = true; }
    bool complete() const;
    bool failed() const { return failed_; }
    bool timed_out() const { return timed_out_; }
    bool interrupted() const { return interrupted_; }
    std::uint64_t total() const { return total_; }
    const BodyPace& pace() const { return pace_; }

    // Before an answer goes out while the body is still read: no "100
    // Continue" after it, and none being written beside it.
    asio::awaitable<void> settle_continue();
    // The answer is out: a read still waiting for the client ends now.
    void interrupt();

private:
    struct Piece;
    asio::awaitable<std::size_t> read_piece(char* out, std::size_t cap);

    const ServerOptions& options_;
    Conn& c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    const Request& req_;
    std::optional<std::uint64_t> limit_;
    BodyPace pace_;
    std::uint64_t total_ = 0;
    bool continued_ = false;   // the "100 Continue" question is settled
    bool continuing_ = false;  // ... and its answer is being written
    asio::steady_timer continue_sent_;
    bool in_flight_ = false;  // a socket read is pending
    bool interrupted_ = false;
    bool failed_ = false;
    bool timed_out_ = false;
    bool too_large_ = false;
};

}  // namespace pagelark::http::wire
