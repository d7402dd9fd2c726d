// Whether the client is still there: a read kept pending while a cancellable
// stream is sent, and a readiness watch while a request is served.
#include "http/connection_parts.hpp"

#include <poll.h>

namespace pagelark::http {

namespace {

constexpr std::size_t kWatchBufferCap = 64 * 1024;

// While a request is served, the connection watches whether its client is
// still there, and sets the request's client_gone once it has closed or
// reset, so that waits on its behalf end. It reads nothing: what the client
// sends meanwhile (the body, a pipelined request) stays on the socket for
// the readers that take it. A readiness wait sleeps while nothing comes; with
// unread bytes waiting it looks again every kGoneLook instead.
constexpr auto kGoneLook = std::chrono::milliseconds(50);

}  // namespace

namespace wire {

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

GoneWatch::GoneWatch(std::shared_ptr<Conn> conn, std::shared_ptr<Event> ev)
    : c(std::move(conn)), gone(std::move(ev)) {}

void GoneWatch::start() { wait(); }

void GoneWatch::stop() {
    done = true;
    if (timer) timer->cancel();
}

void GoneWatch::wait() {
    c->socket().async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code ec) { self->on_ready(ec); });
}

void GoneWatch::on_ready(beast::error_code ec) {
    if (done) return;
    // Cancelled by a body read's own timer, or the like: look again.
    if (ec && ec != asio::error::operation_aborted) return left();
    look();
}

void GoneWatch::look() {
    if (done) return;
    if (!c->socket().is_open()) return left();
    pollfd pf{c->socket().native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&pf, 1, 0) < 0) return wait();
    if (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) return left();
    if (!(pf.revents & POLLIN)) return wait();
    if (!timer) timer.emplace(c->strand);
    timer->expires_after(kGoneLook);
    timer->async_wait([self = shared_from_this()](beast::error_code tec) {
        if (!tec) self->look();
    });
}

void GoneWatch::left() {
    done = true;
    gone->set();
    c->cancel_watched();
}

}  // namespace wire

}  // namespace pagelark::http
