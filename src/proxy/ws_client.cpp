#include "proxy/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <coroutine>
#include <exception>
#include <stdexcept>

#include "http/io_runtime.hpp"

namespace pagelark::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Runs an Asio coroutine on `ex` and resumes the awaiting Task on the runtime.
template <class T>
struct AsioAwait {
    Runtime& rt;
    Strand ex;
    std::function<asio::awaitable<T>()> make;
    std::optional<T> value{};
    std::exception_ptr error{};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        auto& r = rt;
        asio::co_spawn(ex, make(), [this, h, &r](std::exception_ptr e, T v) {
            error = e;
            if (!e) value.emplace(std::move(v));
            r.post([h] { h.resume(); });
        });
    }
    T await_resume() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

struct Target {
    bool tls = false;
    std::string host;       // for resolving (no brackets)
    std::string port;
    std::string host_header;
    std::string path;
};

Target parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::runtime_error("invalid URL: " + parsed.error().message());
    Target t;
    std::string scheme(parsed->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        throw std::runtime_error("URL scheme is not ws or wss: " + url);
    }
    t.host = std::string(parsed->encoded_host_address());
    if (t.host.empty()) throw std::runtime_error("URL has no host: " + url);
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(parsed->encoded_host_and_port());
    t.path = std::string(parsed->encoded_target());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

template <class Stream>
class WsClientImpl final : public WsClient, public std::enable_shared_from_this<WsClientImpl<Stream>> {
public:
    template <class... Args>
    WsClientImpl(Runtime& rt, Strand strand, Args&&... args)
        : rt_(rt), strand_(strand), ws_(std::forward<Args>(args)...) {}

    ws::stream<Stream>& stream() { return ws_; }
    Strand strand() const { return strand_; }

    Task<std::optional<WsFrame>> receive() override {
        auto self = this->shared_from_this();
        // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
        AsioAwait<std::optional<WsFrame>> op{rt_, strand_, [self]() { return self->do_read(); }};
        co_return co_await op;
    }

    Task<bool> send(WsFrame frame) override {
        auto self = this->shared_from_this();
        auto shared = std::make_shared<WsFrame>(std::move(frame));
        AsioAwait<bool> op{rt_, strand_, [self, shared]() { return self->do_write(shared); }};
        co_return co_await op;
    }

    void on_control(std::function<void(WsFrame)> handler) override {
        asio::dispatch(strand_, [self = this->shared_from_this(), h = std::move(handler)]() mutable {
            if (!h) {
                self->ws_.control_callback();
                return;
            }
            self->ws_.control_callback([h = std::move(h)](ws::frame_type kind, beast::string_view payload) {
                if (kind == ws::frame_type::close) return;
                h(WsFrame{kind == ws::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                          std::string(payload.data(), payload.size()), std::nullopt});
            });
        });
    }

    void drop() override {
        asio::dispatch(strand_, [self = this->shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    asio::awaitable<std::optional<WsFrame>> do_read() {
        buf_.consume(buf_.size());
        auto [ec, n] = co_await ws_.async_read(buf_, asio::as_tuple(asio::use_awaitable));
        if (ec == ws::error::closed) {
            WsFrame f;
            f.kind = WsFrame::Kind::Close;
            auto reason = ws_.reason();
            if (reason.code != ws::close_code::none) {
                f.code = static_cast<std::uint16_t>(reason.code);
                f.data = std::string(reason.reason.data(), reason.reason.size());
            }
            co_return f;
        }
        if (ec) co_return std::nullopt;
        WsFrame f;
        f.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
        f.data = beast::buffers_to_string(buf_.data());
        buf_.consume(buf_.size());
        co_return f;
    }

    asio::awaitable<bool> do_write(std::shared_ptr<WsFrame> f) {
        if (f->kind == WsFrame::Kind::Close) {
            ws::close_reason reason;
            if (f->code) {
                reason.code = *f->code;
                reason.reason = f->data;
            }
            auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        if (f->kind == WsFrame::Kind::Ping || f->kind == WsFrame::Kind::Pong) {
            ws::ping_data payload;
            payload.assign(f->data.data(), std::min(f->data.size(), payload.max_size()));
            beast::error_code ec;
            if (f->kind == WsFrame::Kind::Ping) {
                std::tie(ec) = co_await ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
            } else {
                std::tie(ec) = co_await ws_.async_pong(payload, asio::as_tuple(asio::use_awaitable));
            }
            co_return !ec;
        }
        ws_.text(f->kind == WsFrame::Kind::Text);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(f->data), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    Runtime& rt_;
    Strand strand_;
    ws::stream<Stream> ws_;
    beast::flat_buffer buf_;
};

using Plain = WsClientImpl<beast::tcp_stream>;
using Secure = WsClientImpl<beast::ssl_stream<beast::tcp_stream>>;

template <class Impl>
asio::awaitable<bool> open_connection(std::shared_ptr<Impl> c, Target t, asio::ssl::context* tls) {
    auto ex = c->strand();
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
    auto& ws = c->stream();
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
    if constexpr (std::is_same_v<Impl, Secure>) {
        auto& ssl = ws.next_layer();
        if (!SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
            throw std::runtime_error("cannot set the TLS server name");
        }
        ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
        co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
    (void)tls;
    ws.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    co_await ws.async_handshake(t.host_header, t.path, asio::use_awaitable);
    co_return true;
}

}  // namespace

Task<std::shared_ptr<WsClient>> WsClient::connect(Runtime& rt, std::string url) {
    auto* io_rt = dynamic_cast<http::IoRuntime*>(&rt);
    if (!io_rt) throw std::runtime_error("WebSocket client needs the I/O runtime");
    Target t = parse_target(url);
    Strand strand = asio::make_strand(io_rt->io());
    try {
        if (t.tls) {
            auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            tls->set_default_verify_paths();
            tls->set_verify_mode(asio::ssl::verify_peer);
            auto c = std::make_shared<Secure>(rt, strand, strand, *tls);
            AsioAwait<bool> op{rt, strand, [c, t, tls]() { return open_connection(c, t, tls.get()); }};
            co_await op;
            // The context must outlive the stream.
            struct Holder final : WsClient {
                std::shared_ptr<asio::ssl::context> tls;
                std::shared_ptr<Secure> c;
                Task<std::optional<WsFrame>> receive() override { return c->receive(); }
                Task<bool> send(WsFrame f) override { return c->send(std::move(f)); }
                void on_control(std::function<void(WsFrame)> h) override { c->on_control(std::move(h)); }
                void drop() override { c->drop(); }
            };
            auto h = std::make_shared<Holder>();
            h->tls = tls;
            h->c = c;
            co_return h;
        }
        auto c = std::make_shared<Plain>(rt, strand, strand);
        AsioAwait<bool> op{rt, strand, [c, t]() { return open_connection(c, t, nullptr); }};
        co_await op;
        co_return c;
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(e.code().message());
    }
}

}  // namespace pagelark::proxy
