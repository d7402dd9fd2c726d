// The server: its listener, the accept loop that deals connections out to
// the I/O threads, and the drain at shutdown.
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <atomic>
#include <charconv>

#include "http/body_read.hpp"
#include "http/connection_log.hpp"
#include "http/connection_loop.hpp"
#include "http/open_connections.hpp"
#include "http/wire.hpp"

namespace pagelark::http {

using wire::http_log;

// The server's state: its listener, the open connections and the bodies'
// intake.
struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o);

    IoRuntime& rt;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Strand accept_strand;
    tcp::acceptor acceptor;
    std::atomic<bool> draining{false};
    std::atomic<bool> started{false};
    AnonymousAdmission anonymous;
    // What every part reads of the server.
    wire::ServerHandles handles;
    wire::OpenConnections conns;
    // Shared: the look at the spool files' room that runs while spooled
    // bodies wait keeps it.
    std::shared_ptr<wire::BodyIntake> bodies;

    asio::awaitable<void> accept_loop();
    // A connection's requests, until it closes (connection_loop.cpp); the
    // server stays while it runs.
    asio::awaitable<void> serve(std::shared_ptr<wire::Conn> c);
};

Server::Impl::Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o)
    : rt(r),
      router(std::move(rt_router)),
      options(o),
      accept_strand(r.io(0).get_executor()),
      acceptor(accept_strand),
      anonymous(options.anonymous),
      handles{rt, *router, options, draining, anonymous},
      conns(options),
      bodies(std::make_shared<wire::BodyIntake>(handles, options.disk_floor)) {}

asio::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    // Connections are dealt out to the I/O threads in turn.
    std::size_t turn = 0;
    for (;;) {
        auto strand = rt.io(turn++ % rt.io_count()).get_executor();
        auto conn = std::make_shared<wire::Conn>(strand);
        auto [ec] = co_await acceptor.async_accept(conn->socket(), wire::tuple_awaitable);
        if (ec) {
            if (draining || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            conns.log_accept_failed(ec);
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                co_await conns.make_room(acceptor, accept_strand);
            } else {
                asio::steady_timer t(accept_strand, std::chrono::milliseconds(50));
                co_await t.async_wait(wire::tuple_awaitable);
            }
            continue;
        }
        if (draining) {
            boost::system::error_code ignored;
            conn->socket().close(ignored);
            co_return;
        }
        boost::system::error_code opt_ec;
        conn->socket().set_option(tcp::no_delay(true), opt_ec);
        conn->peer = wire::peer_of(conn->socket());
        if (!conns.admit(conn)) continue;
        asio::co_spawn(strand, serve(conn), asio::detached);
    }
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<wire::Conn> c) {
    auto self = shared_from_this();
    co_await wire::serve_connection(handles, conns, *bodies, std::move(c));
}

Server::Server(IoRuntime& rt, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(router), options)) {}

Server::~Server() {
    // Connections keep the Impl alive; the listener goes with the Server.
    auto impl = impl_;
    asio::dispatch(impl->accept_strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

namespace {

struct ParsedAddress {
    std::string host;
    std::string port;
};

std::optional<ParsedAddress> split_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ParsedAddress{std::string(host), std::string(port)};
}

// Binds the listener to the first of the address's endpoints that takes it.
Task<void> listen_on(IoRuntime& rt, tcp::acceptor& acceptor, int backlog, std::string address) {
    auto parsed = split_address(address);
    if (!parsed) throw ListenError("invalid socket address");
    std::uint16_t port = 0;
    {
        auto& s = parsed->port;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) throw ListenError("invalid port value");
    }
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(parsed->host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto& io = rt.io();
        const std::string& host = parsed->host;
        std::string error;
        // A named awaiter: g++ 12 mishandles some awaited temporaries.
        auto lookup = rt.blocking([&io, &host, port, &error] {
            std::vector<tcp::endpoint> out;
            tcp::resolver resolver(io);
            boost::system::error_code rec;
            auto results = resolver.resolve(host, std::to_string(port), rec);
            if (rec) {
                error = rec.message();
                return out;
            }
            for (const auto& r : results) out.push_back(r.endpoint());
            return out;
        });
        endpoints = co_await lookup;
        if (endpoints.empty()) throw ListenError(error.empty() ? "could not resolve to any address" : error);
    }

    std::string last_error = "could not resolve to any address";
    for (const auto& ep : endpoints) {
        tcp::acceptor& a = acceptor;
        boost::system::error_code bec;
        if (a.is_open()) a.close(bec);
        a.open(ep.protocol(), bec);
        if (!bec) a.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) a.bind(ep, bec);
        if (!bec) a.listen(backlog, bec);
        if (!bec) co_return;
        last_error = bec.message();
        boost::system::error_code ignored;
        a.close(ignored);
    }
    throw ListenError(last_error);
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
Task<void> Server::listen(std::string address) {
    return listen_on(impl_->rt, impl_->acceptor, impl_->options.backlog, std::move(address));
}

void Server::listen_blocking(const std::string& address) { sync_wait(listen(address)); }

std::uint16_t Server::local_port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::start() {
    if (impl_->started.exchange(true)) return;
    // make_room's accept must not block.
    boost::system::error_code ignored;
    impl_->acceptor.non_blocking(true, ignored);
    asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
}

std::size_t Server::open_connections() const { return impl_->conns.http_open(); }

Task<bool> Server::shutdown(std::chrono::seconds bound) {
    auto impl = impl_;
    impl->draining = true;
    asio::dispatch(impl->accept_strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    // Idle keep-alive connections go now; busy ones close after their answer.
    for (auto& c : impl->conns.snapshot()) {
        asio::dispatch(c->strand, [c] {
            if (c->idle) {
                boost::system::error_code ec;
                c->socket().cancel(ec);
            }
            // Streams that can end early do so now, as if their client left.
            c->cancel_watched();
        });
    }
    if (co_await impl->conns.in_flight().drained_for(impl->rt, bound)) co_return true;
    http_log().warn("drain bound of {} s reached with {} connection(s) open; closing them", bound.count(),
                    open_connections());
    for (auto& c : impl->conns.snapshot()) {
        asio::dispatch(c->strand, [c] {
            boost::system::error_code ec;
            c->socket().shutdown(tcp::socket::shutdown_both, ec);
            c->socket().close(ec);
        });
    }
    co_return false;
}

bool Server::shutdown_blocking(std::chrono::seconds bound) { return sync_wait(shutdown(bound)); }

}  // namespace pagelark::http
