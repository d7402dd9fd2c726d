// The bound of open connections at work: a newcomer taken in, the connection
// with least to lose closed to make room, and the lines that say so.
#include "http/connection_parts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <functional>

namespace pagelark::http {

namespace {

// A connection closed to make room: an HTTP one, or a WebSocket whose
// close its client has not answered.
struct Victim {
    std::shared_ptr<Conn> http;
    std::shared_ptr<WsConn> ws;
    explicit operator bool() const { return http || ws; }
};

// Under the connections' lock.
Victim victim_of(OpenConnections& conns, std::uint64_t id) {
    if (auto it = conns.http.find(id); it != conns.http.end()) return {it->second, nullptr};
    if (auto it = conns.ws.find(id); it != conns.ws.end()) return {nullptr, it->second.lock()};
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

}  // namespace

// A line a minute for each cause and address, so that the address of a
// crowd does not hide the others', and a few a minute of a cause in all, so
// that a crowd of addresses does not fill the log (the lines say how many
// they stand for).
void Server::Impl::log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = shed_lines.admit(fmt::format("shed {}", cause_key(cause)), shed.address);
    if (!lines) return;
    http_log().warn("closing connection of address {} ({} open, {}): {}{}", shed.address, shed.address_open,
                    stage_text(shed.stage), bound_cause_text(cause, conns.bound.limits(), open),
                    since_last(lines, "addresses"));
}

void Server::Impl::log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open) {
    const auto lines = shed_lines.admit(fmt::format("refused {}", cause_key(cause)), address);
    if (!lines) return;
    http_log().warn("refusing connection of address {}: {}, every one being served{}", address,
                    bound_cause_text(cause, conns.bound.limits(), open), since_last(lines, "addresses"));
}

bool Server::Impl::admit(const std::shared_ptr<Conn>& c) {
    // A connection counts for its peer's address; one of a trusted proxy
    // counts for the client its head names, once it has arrived.
    const std::string address = c->peer ? address_share_key(c->peer->ip) : std::string("unknown");
    c->via_proxy = options.trust_proxy_headers && c->peer && options.trusted_proxies.trusts(c->peer->ip);
    ConnectionBound::Admission admission;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        admission = conns.bound.admit(address, c->via_proxy);
        if (admission.shed) victim = victim_of(conns, admission.shed->id);
        if (admission.ticket) {
            c->ticket = *admission.ticket;
            conns.http.emplace(c->ticket.id(), c);
        }
        open = conns.bound.open();
    }
    if (victim) close_victim(victim);
    if (admission.shed) log_shed(*admission.shed, admission.cause, open);
    if (!admission.ticket) {
        log_refused(c->via_proxy ? address + " (proxy)" : address, admission.cause, open);
        reset_socket(c->socket());
        return false;
    }
    c->open = open_conns.hold();
    return true;
}

void Server::Impl::count_for_client(const std::shared_ptr<Conn>& c, const Request& req) {
    // Counted again only when what the proxy forwards changes (every line of it).
    std::string forwarded;
    for (auto line : req.headers.get_all("x-forwarded-for")) {
        forwarded.append(line);
        forwarded.push_back('\n');
    }
    if (c->counted_by && *c->counted_by == forwarded) return;
    c->counted_by = std::move(forwarded);
    const std::string ip = client_of(req);
    // Without a forwarding header it stays the proxy's own.
    if (!c->peer || ip == c->peer->ip) return;
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        shed = conns.bound.move_to(c->ticket, address_share_key(ip));
        if (shed) victim = victim_of(conns, shed->id);
        open = conns.bound.open();
    }
    if (victim) close_victim(victim);
    if (shed) log_shed(*shed, ConnectionBound::Cause::address, open);
}

asio::awaitable<void> Server::Impl::make_room() {
    std::optional<ConnectionBound::Shed> shed;
    Victim victim;
    std::size_t open = 0;
    {
        std::lock_guard lock(conns.mutex);
        shed = conns.bound.shed_one();
        if (shed) victim = victim_of(conns, shed->id);
        open = conns.bound.open();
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
    if (spare_fd >= 0) {
        ::close(spare_fd);
        // The acceptor is non-blocking: with no connection waiting, no wait.
        tcp::socket refused(accept_strand);
        beast::error_code ec;
        acceptor.accept(refused, ec);
        if (!ec) {
            auto peer = peer_of(refused);
            reset_socket(refused);
            log_refused(peer ? address_share_key(peer->ip) : std::string("unknown"),
                        ConnectionBound::Cause::descriptors, open);
        }
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        co_return;
    }
    // Neither: back off instead of spinning.
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
    co_await t.async_wait(tuple_awaitable);
}

}  // namespace pagelark::http
