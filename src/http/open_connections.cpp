// The bound of open connections at work: a newcomer taken in, the connection
// with least to lose closed to make room, and the lines that say so.
#include "http/open_connections.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <functional>

#include "core/address_key.hpp"
#include "http/connection_log.hpp"
#include "http/upgrade.hpp"

namespace pagelark::http::wire {

// Named, not the file's own: make_room's frame holds one (g++ warns of a
// frame that holds a type of the file's anonymous namespace when the
// connection's files are compiled as one).
namespace open_connections_detail {

// A connection closed to make room: an HTTP one, or a WebSocket whose
// close its client has not answered.
struct Victim {
    std::shared_ptr<Conn> http;
    std::shared_ptr<WsConn> ws;
    explicit operator bool() const { return http || ws; }
};

}  // namespace open_connections_detail

namespace {

using open_connections_detail::Victim;

// Under the connections' lock.
template <class HttpConns, class WsConns>
Victim victim_of(const HttpConns& http, const WsConns& ws, std::uint64_t id) {
    if (auto it = http.find(id); it != http.end()) return {it->second, nullptr};
    if (auto it = ws.find(id); it != ws.end()) return {nullptr, it->second.lock()};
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
        reset_websocket(*v.ws, std::move(closed));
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

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

std::optional<PeerAddress> peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return PeerAddress{addr.to_string(), remote.port()};
}

OpenConnections::OpenConnections(const ServerOptions& options)
    : options_(options),
      bound_(ConnectionLimits{options.max_connections, options.address_max_connections}),
      spare_fd_(open_spare()) {}

OpenConnections::~OpenConnections() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

// A line a minute for each cause and address, so that the address of a
// crowd does not hide the others', and a few a minute of a cause in all, so
// that a crowd of addresses does not fill the log (the lines say how many
// they stand for).
void OpenConnections::log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = lines_.admit(fmt::format("shed {}", cause_key(cause)), shed.address);
    if (!lines) return;
    http_log().warn("closing connection of address {} ({} open, {}): {}{}", shed.address, shed.address_open,
                    stage_text(shed.stage), bound_cause_text(cause, bound_.limits(), open),
                    since_last(lines, "addresses"));
}

void OpenConnections::log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = lines_.admit(fmt::format("refused {}", cause_key(cause)), address);
    if (!lines) return;
    http_log().warn("refusing connection of address {}: {}, every one being served{}", address,
                    bound_cause_text(cause, bound_.limits(), open), since_last(lines, "addresses"));
}

void OpenConnections::log_accept_failed(const boost::system::error_code& ec) {
    if (const std::uint64_t lines = lines_.admit("accept " + ec.message()))
        http_log().warn("accept failed: {}{}", ec.message(), since_last(lines));
}

void OpenConnections::log_ws_refused(const std::string& owner, const Request& req) {
    const auto lines = lines_.admit("websockets", owner);
    if (!lines) return;
    http_log().warn("refusing WebSocket of {} on {}: {} of its WebSockets open, the bound{}", owner, route_text(req),
                    options_.owner_max_websockets, since_last(lines, "owners"));
}

bool OpenConnections::admit(const std::shared_ptr<Conn>& c) {
    // A connection counts for its peer's address; one of a trusted proxy
    // counts for the client its head names, once it has arrived.
    const std::string address = c->peer ? address_share_key(c->peer->ip) : std::string("unknown");
    const bool via_proxy = options_.trust_proxy_headers && c->peer && options_.trusted_proxies.trusts(c->peer->ip);
    ConnectionBound::Admission admission;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        admission = bound_.admit(address, via_proxy);
        if (admission.shed) victim = victim_of(http_, ws_, admission.shed->id);
        if (admission.ticket) {
            c->ticket = *admission.ticket;
            http_.emplace(c->ticket.id(), c);
        }
        open = bound_.open();
    }
    if (victim) close_victim(victim);
    if (admission.shed) log_shed(*admission.shed, admission.cause, open);
    if (!admission.ticket) {
        log_refused(via_proxy ? address + " (proxy)" : address, admission.cause, open);
        reset_socket(c->socket());
        return false;
    }
    c->open = open_.hold();
    return true;
}

void OpenConnections::count_for_client(const std::shared_ptr<Conn>& c, const Request& req, ProxyCount& counted) {
    // Counted again only when what the proxy forwards changes (every line of it).
    std::string forwarded;
    for (auto line : req.headers.get_all("x-forwarded-for")) {
        forwarded.append(line);
        forwarded.push_back('\n');
    }
    if (counted.forwarded && *counted.forwarded == forwarded) return;
    counted.forwarded = std::move(forwarded);
    const std::string ip = client_of(req, options_);
    // Without a forwarding header it stays the proxy's own.
    if (!c->peer || ip == c->peer->ip) return;
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        shed = bound_.move_to(c->ticket, address_share_key(ip));
        if (shed) victim = victim_of(http_, ws_, shed->id);
        open = bound_.open();
    }
    if (victim) close_victim(victim);
    if (shed) log_shed(*shed, ConnectionBound::Cause::address, open);
}

asio::awaitable<void> OpenConnections::make_room(tcp::acceptor& acceptor, Strand accept_strand) {
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        shed = bound_.shed_one();
        if (shed) victim = victim_of(http_, ws_, shed->id);
        open = bound_.open();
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
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        // The acceptor is non-blocking: with no connection waiting, no wait.
        tcp::socket refused(accept_strand);
        boost::system::error_code ec;
        acceptor.accept(refused, ec);
        if (!ec) {
            auto peer = peer_of(refused);
            reset_socket(refused);
            log_refused(peer ? address_share_key(peer->ip) : std::string("unknown"),
                        ConnectionBound::Cause::descriptors, open);
        }
        spare_fd_ = open_spare();
        co_return;
    }
    // Neither: back off instead of spinning.
    spare_fd_ = open_spare();
    asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
    co_await t.async_wait(tuple_awaitable);
}

void OpenConnections::upgraded(const std::shared_ptr<Conn>& c, const std::shared_ptr<WsConn>& ws) {
    {
        std::lock_guard lock(mutex_);
        http_.erase(c->ticket.id());
        ws_.emplace(c->ticket.id(), ws);
    }
    c->open.release();
}

void OpenConnections::remove(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lock(mutex_);
        http_.erase(c->ticket.id());
        ws_.erase(c->ticket.id());
        bound_.remove(c->ticket);
    }
    c->open.release();
}

bool OpenConnections::take_ws_place(const std::string& owner) {
    std::lock_guard lock(mutex_);
    auto& n = ws_owners_[owner];
    if (n >= options_.owner_max_websockets) return false;
    ++n;
    return true;
}

void OpenConnections::give_ws_place(const std::string& owner) {
    std::lock_guard lock(mutex_);
    auto it = ws_owners_.find(owner);
    if (it != ws_owners_.end() && --it->second == 0) ws_owners_.erase(it);
}

std::vector<std::shared_ptr<Conn>> OpenConnections::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Conn>> out;
    out.reserve(http_.size());
    for (const auto& [id, c] : http_) out.push_back(c);
    return out;
}

std::size_t OpenConnections::http_open() const {
    std::lock_guard lock(mutex_);
    return http_.size();
}

}  // namespace pagelark::http::wire
