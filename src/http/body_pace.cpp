// A body's reads at its pace: each read cut when the window of the pace runs
// out, with the connection left open so that the request can be answered.
#include "http/connection_parts.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/request_framing.hpp"

namespace pagelark::http {

namespace wire {

// One read of body bytes through the parser (into the body buffer the caller
// set), or with `wait_only` a wait until some are there, cut when the window
// of `pace` runs out: then the error is timed_out and the socket is still
// open, so the request can be answered. Once `ask` is asked it ends early
// with interrupted, having read nothing. Reads the socket directly: while an
// answer streams out, its writes use the stream's own deadline.
asio::awaitable<beast::error_code> paced_read(Conn& c, beast::flat_buffer& buf, Parser& p, BodyPace& pace,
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

}  // namespace wire

}  // namespace pagelark::http
