// The accept loop: connections dealt out to the I/O threads, each taken into
// the bound before it is served.
#include "http/connection_parts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace pagelark::http {

namespace wire {

// The client's address and port, IPv4 ones without the IPv6 mapping.
std::optional<PeerAddress> peer_of(const tcp::socket& socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return PeerAddress{addr.to_string(), remote.port()};
}

}  // namespace wire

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

}  // namespace pagelark::http
