#pragma once
// The open connections: their bound, which takes a newcomer in and picks the
// one closed to make room, the connections by id for a drain and a shed, the
// WebSockets each owner holds, and the lines that say what was shed or
// refused.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log_throttle.hpp"
#include "http/wire.hpp"

namespace pagelark::http::wire {

class WsConn;

// The forwarding header a connection of the local proxy was last counted
// by, held by its loop: the bound's books are kept again only when a
// request names another client.
struct ProxyCount {
    std::optional<std::string> forwarded;
};

// The client's address and port, IPv4 ones without the IPv6 mapping.
std::optional<PeerAddress> peer_of(const tcp::socket& socket);

class OpenConnections {
public:
    explicit OpenConnections(const ServerOptions& options);
    ~OpenConnections();
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    // Takes a new connection into the bound, closing one to make room when
    // it must; false: refused (its socket is closed).
    bool admit(const std::shared_ptr<Conn>& c);
    // A connection of the local proxy counts for the client its head names.
    void count_for_client(const std::shared_ptr<Conn>& c, const Request& req, ProxyCount& counted);
    // Frees a descriptor when accept found none: sheds a connection, else
    // accepts one on `acceptor` and closes it at once.
    asio::awaitable<void> make_room(tcp::acceptor& acceptor, Strand accept_strand);
    // A failed accept's line, a few a minute.
    void log_accept_failed(const boost::system::error_code& ec);

    // Out of the drain: an upgraded WebSocket counts in the bound only.
    void upgraded(const std::shared_ptr<Conn>& c, const std::shared_ptr<WsConn>& ws);
    void remove(const std::shared_ptr<Conn>& c);
    // Takes a place among the WebSockets of `owner`; false past its bound.
    bool take_ws_place(const std::string& owner);
    void give_ws_place(const std::string& owner);
    void log_ws_refused(const std::string& owner, const Request& req);

    // The HTTP connections open, which a drain waits for.
    std::vector<std::shared_ptr<Conn>> snapshot() const;
    std::size_t http_open() const;
    InFlight& in_flight() { return open_; }

private:
    void log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open);
    void log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open);

    const ServerOptions& options_;
    mutable std::mutex mutex_;
    ConnectionBound bound_;
    // What a drain waits for and a shed closes.
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> http_;
    // Upgraded ones, for a shed of one whose close goes unanswered.
    std::unordered_map<std::uint64_t, std::weak_ptr<WsConn>> ws_;
    // The WebSockets each owner holds open.
    std::unordered_map<std::string, std::size_t> ws_owners_;
    InFlight open_;
    // Sheds, refusals and failed accepts come in floods: a line a minute for
    // each cause (and address or owner), and a few a minute for each cause in all.
    LogThrottle lines_;
    // Closed to accept (and refuse at once) a connection when descriptors
    // have run out and no connection can make room.
    int spare_fd_ = -1;
};

}  // namespace pagelark::http::wire
