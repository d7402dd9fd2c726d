#pragma once
// What every part of a connection shares (the loop, the bodies, the answer,
// the upgrade, the bound of open connections): the connection as each of
// them reads it, and the handles of its server. Private to src/http/: it brings in Asio and
// Beast's stream, so nothing outside this folder includes it.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/in_flight.hpp"
#include "http/client_ip.hpp"
#include "http/connection_bound.hpp"
#include "http/io_runtime.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"

namespace pagelark::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// A connection lives on one I/O thread's io_context, whose single thread
// orders its handlers: no strand is needed.
using Strand = asio::io_context::executor_type;

namespace wire {

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Stage = ConnectionBound::Stage;

// Bytes a connection reads at once.
constexpr std::size_t kReadBuffer = 16 * 1024;


// What the parts of a connection read of their server, which outlives them.
struct ServerHandles {
    IoRuntime& rt;
    const Router& router;
    const ServerOptions& options;
    const std::atomic<bool>& draining;
    AnonymousAdmission& anonymous;
};

// What every part of a connection reads of it. What one part keeps is that
// part's: a paced read's clock and a body's broken framing (body_readers),
// the answers' head buffer (answer_write), what a proxy's connection was
// counted by (open_connections, held by the loop).
struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(Strand s) : strand(s), stream(s) {}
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
    // The cancellable stream being sent (answer_write), and whether it was
    // cancelled: the drain and a client that leaves cancel it through the
    // connection.
    std::shared_ptr<BodyStream> watched;
    bool watched_cancelled = false;
    InFlight::Hold open;  // counted by the server's drain while it is open

    // Its place in the bound of open connections (what it does there is set
    // on `strand`): each phase tells it what it does, a spool file counts
    // against it, the upgrade hands it on.
    ConnectionBound::Ticket ticket;

    tcp::socket& socket() { return stream.socket(); }
    void cancel_watched() {
        if (!watched || watched_cancelled) return;
        watched_cancelled = true;
        watched->cancel();
    }
};

// A connection closed to make room goes with a reset: the kernel drops what
// it holds of it at once.
inline void reset_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// The client's address after the forwarded-for rule, as handlers see it.
inline std::string client_of(const Request& req, const ServerOptions& o) {
    return client_ip_from_forwarded(req.headers, req.peer, o.trust_proxy_headers, o.trusted_proxies);
}

}  // namespace wire

}  // namespace pagelark::http
