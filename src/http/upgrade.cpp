// The WebSocket upgrade: the handshake on the connection's socket, the
// bound of the sockets one owner holds open, and the upgraded connection.
#include "http/upgrade.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "core/address_key.hpp"
#include "core/log.hpp"
#include "http/answer_write.hpp"
#include "http/open_connections.hpp"
#include "http/task_bridge.hpp"
#include "http/websocket.hpp"

namespace pagelark::http::wire {

namespace ws = boost::beast::websocket;
namespace bhttp = boost::beast::http;

// Reads and writes of the Beast stream are started on the strand, while the callers are coroutines
// that may run elsewhere. Each receive or send suspends its caller, dispatches to the strand and
// resumes the caller from the completion. The queue and `reader_` hold plain pointers into those
// suspended frames, so a pointer must be taken out before its waiter is resumed.
class WsConn final : public WebSocket, public std::enable_shared_from_this<WsConn> {
public:
    WsConn(tcp::socket socket, Strand strand, ConnectionBound::Ticket ticket)
        : ws_(std::move(socket)), strand_(strand), ticket_(std::move(ticket)) {}

    ws::stream<tcp::socket>& stream() { return ws_; }

    // One receive at a time: `reader_` has room for a single waiter. The local `self` keeps the
    // connection alive while the coroutine is suspended.
    Task<std::optional<WsMessage>> receive() override {
        if (read_closed_) co_return std::nullopt;
        auto self = shared_from_this();
        ReadAwaiter a{this, {}, false, false};
        co_await a;
        if (a.stopped) {
            read_closed_ = true;
            co_return std::nullopt;
        }
        // The peer's close arrives as an error code. It becomes one Close message, and
        // `read_closed_` makes the next call return nullopt without touching the stream.
        if (a.ec == ws::error::closed) {
            read_closed_ = true;
            WsMessage m;
            m.kind = WsMessage::Kind::Close;
            auto reason = ws_.reason();
            // A close frame may carry no code; 1005 is the reserved number for that case and is
            // not sent on the wire.
            m.close_code = reason.code == ws::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
            m.data = std::string(reason.reason.data(), reason.reason.size());
            co_return m;
        }
        if (a.ec) {
            read_closed_ = true;
            co_return std::nullopt;
        }
        WsMessage m;
        m.kind = a.text ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        m.data = beast::buffers_to_string(read_buf_.data());
        // Without this the next message would be appended to this one, since Beast adds to
        // whatever the buffer still holds.
        read_buf_.consume(read_buf_.size());
        co_return m;
    }

    Task<void> send_text(std::string text) override { return send(Item::Text, std::move(text), 0); }
    Task<void> send_binary(std::string data) override { return send(Item::Binary, std::move(data), 0); }
    Task<void> send_ping(std::string payload) override { return send(Item::Ping, std::move(payload), 0); }
    Task<void> send_pong(std::string payload) override { return send(Item::Pong, std::move(payload), 0); }

    void on_control(WsControlHandler handler) override {
        asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
            // An empty handler takes the callback off the stream.
            if (!h) {
                self->ws_.control_callback();
                return;
            }
            self->ws_.control_callback([h = std::move(h)](ws::frame_type kind, beast::string_view payload) {
                // The peer's close is reported by receive(), so it is not passed on here.
                if (kind == ws::frame_type::close) return;
                h(kind == ws::frame_type::ping ? WsControl::Ping : WsControl::Pong,
                  std::string(payload.data(), payload.size()));
            });
        });
    }
    Task<void> close(std::uint16_t code, std::string reason) override { return send(Item::Close, std::move(reason), code); }
    // Turns false as soon as a close is queued, before the peer has answered it.
    bool is_open() const override { return !broken_ && !close_sent_ && ws_.is_open(); }
    void set_read_limit(std::size_t bytes) override {
        asio::dispatch(strand_, [self = shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
    }
    void abort() override { shutdown_socket(); }
    void stop_receiving() override {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->read_stopped_ = true;
            // The slot is emptied before the resume: the awaiter may be gone once its coroutine
            // runs on, and the completion of the pending read must find null instead of it.
            if (auto* a = std::exchange(self->reader_, nullptr)) {
                a->stopped = true;
                a->waiter.resume();
            }
        });
    }

    // Drops the connection with a reset to make room, then runs `closed` on
    // the strand.
    void reset(std::function<void()> closed) {
        asio::dispatch(strand_, [self = shared_from_this(), closed = std::move(closed)] {
            // The socket is closed before `closed` runs, so the callback can count on the room
            // being free.
            reset_socket(self->ws_.next_layer());
            self->broken_ = true;
            if (closed) closed();
        });
    }

    // Closes the socket once the session is over (on the strand).
    void shutdown_socket() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            beast::error_code ec;
            // Errors are ignored because the socket may already be closed, for instance when
            // abort() came before the end of the session. Operations still pending on it complete
            // with an error, which wakes their waiters.
            self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
            self->ws_.next_layer().close(ec);
            self->broken_ = true;
        });
    }

private:
    enum class Item { Text, Binary, Close, Ping, Pong };
    // One queued send. It lives in the frame of send(), which stays suspended until `waiter` is
    // resumed, so the queue can point to it without owning it.
    struct Pending {
        Item kind;
        std::string data;
        std::uint16_t code;
        std::coroutine_handle<> waiter;
        beast::error_code ec;
    };

    // A stopped read resumes its waiter at once; the Beast read stays pending
    // until the socket goes and then finds no one to tell.
    struct ReadAwaiter {
        WsConn* self;
        beast::error_code ec;
        bool text = false;
        bool stopped = false;
        std::coroutine_handle<> waiter{};
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            waiter = h;
            // A stop that came first is seen here, on the strand, and no read is started. Nothing
            // of the awaiter may be used after resume(), as the frame that holds it may have
            // ended.
            asio::dispatch(self->strand_, [this] {
                if (self->read_stopped_) {
                    stopped = true;
                    waiter.resume();
                    return;
                }
                // Set before the read starts, so that its completion finds whom to wake.
                self->reader_ = this;
                self->ws_.async_read(self->read_buf_,
                                     asio::bind_executor(self->strand_, [s = self->shared_from_this()](
                                                                            beast::error_code e, std::size_t) {
                                         // The handler holds the connection but looks the awaiter
                                         // up through `reader_`; a captured pointer would dangle
                                         // after stop_receiving() had resumed the coroutine.
                                         auto* a = std::exchange(s->reader_, nullptr);
                                         if (!a) return;
                                         a->ec = e;
                                         a->text = s->ws_.got_text();
                                         a->waiter.resume();
                                     }));
            });
        }
        void await_resume() const noexcept {}
    };

    struct SendAwaiter {
        WsConn* self;
        Pending* item;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            item->waiter = h;
            asio::dispatch(self->strand_, [s = self, it = item] {
                // A send after a queued close, or on a broken connection, fails here without
                // reaching the stream; send() turns the code into an exception.
                if (s->broken_ || s->close_sent_) {
                    it->ec = asio::error::not_connected;
                    it->waiter.resume();
                    return;
                }
                // Marked when queued, not when written: a text queued earlier still goes out
                // before the close, and one that comes later is refused.
                if (it->kind == Item::Close) s->close_sent_ = true;
                s->queue_.push_back(it);
                // One write is in flight at a time. While it runs, new items just join the queue
                // and the completion starts them.
                if (!s->writing_) s->write_front();
            });
        }
        void await_resume() const noexcept {}
    };

    Task<void> send(Item kind, std::string data, std::uint16_t code) {
        // Keeps the connection alive until the write has completed, which the raw pointers in the
        // awaiter and in write_front() rely on.
        auto self = shared_from_this();
        Pending item{kind, std::move(data), code, {}, {}};
        co_await SendAwaiter{this, &item};
        if (item.ec) throw std::runtime_error("websocket closed: " + item.ec.message());
    }

    // Starts the front item; its completion starts the next one, until the queue is empty. Runs on
    // the strand with at least one item queued.
    void write_front() {
        writing_ = true;
        Pending* it = queue_.front();
        auto done = asio::bind_executor(strand_, [this, it](beast::error_code ec, std::size_t = 0) {
            it->ec = ec;
            // The items behind a failed write are still given to the stream one after another, so
            // that each waiter is resumed with a result of its own.
            if (ec) broken_ = true;
            queue_.pop_front();
            if (!queue_.empty()) {
                write_front();
            } else {
                writing_ = false;
            }
            // Last, because resuming may end the frame that holds `it`; by now the item is off the
            // queue and its result is stored.
            it->waiter.resume();
        });
        if (it->kind == Item::Close) {
            // Until the client answers it has nothing to lose: it may make room.
            ticket_.set_stage(Stage::closing);
            ws::close_reason reason(static_cast<ws::close_code>(it->code));
            reason.reason = it->data;
            ws_.async_close(reason, [done](beast::error_code ec) mutable { done(ec, 0); });
        } else if (it->kind == Item::Ping || it->kind == Item::Pong) {
            ws::ping_data payload;
            // A payload of 200 bytes goes out as its first 125, the most a control frame may
            // carry.
            payload.assign(it->data.data(), std::min(it->data.size(), payload.max_size()));
            auto sent = [done](beast::error_code ec) mutable { done(ec, 0); };
            if (it->kind == Item::Ping) {
                ws_.async_ping(payload, std::move(sent));
            } else {
                ws_.async_pong(payload, std::move(sent));
            }
        } else {
            // The kind is a setting of the stream, so it is set anew before each message. The
            // buffer below refers to `data` in place, which the suspended sender keeps alive.
            ws_.text(it->kind == Item::Text);
            ws_.async_write(asio::buffer(it->data), std::move(done));
        }
    }

    ws::stream<tcp::socket> ws_;
    Strand strand_;
    ConnectionBound::Ticket ticket_;
    beast::flat_buffer read_buf_;
    // The front item is the one being written while `writing_` is true.
    std::deque<Pending*> queue_;
    bool writing_ = false;
    bool close_sent_ = false;
    bool broken_ = false;
    bool read_closed_ = false;
    // On the strand: the receive waiting for Beast's read, and whether receiving has stopped.
    ReadAwaiter* reader_ = nullptr;
    bool read_stopped_ = false;
};

// Lets code that knows WsConn by its forward declaration alone reset one.
void reset_websocket(WsConn& ws, std::function<void()> closed) { ws.reset(std::move(closed)); }

// Named, not local: run_websocket's frame holds one (g++ warns of a frame
// that holds a local type when the connection's files are compiled as one).
namespace upgrade_detail {

// A place among its owner's WebSockets, given back when the socket ends.
struct WsPlace {
    // Both references must outlive the place: in run_websocket() `owner` is declared before it and
    // so destroyed after it.
    OpenConnections& conns;
    const std::string& owner;
    bool held;
    ~WsPlace() {
        // False for an owner who is not counted and for a socket past the bound: neither took a
        // place.
        if (held) conns.give_ws_place(owner);
    }
};

}  // namespace upgrade_detail

namespace {

Task<void> close_if_open(std::shared_ptr<WsConn> conn) {
    if (!conn->is_open()) co_return;
    // The connection can go between the check and the write; the exception then means that there
    // is nothing left to close.
    try {
        co_await conn->close(1000, {});
    } catch (const std::exception&) {
    }
}

}  // namespace

// Moves the socket out of the HTTP connection, takes the owner's place, does the handshake, runs
// the session and closes. Both ways out, after a failed handshake and after the session, shut the
// socket and remove `c` from `conns`; the place is given back as the frame ends.
asio::awaitable<void> run_websocket(const ServerHandles& server, OpenConnections& conns, std::shared_ptr<Conn> c,
                                    Request& req, Response res) {
    const ServerOptions& options = server.options;
    // The HTTP deadlines end here; the WebSocket's own time-outs (handshake,
    // idle with pings) take over.
    c->stream.expires_never();
    auto conn = std::make_shared<WsConn>(c->stream.release_socket(), c->strand, c->ticket);
    // Upgraded connections are not part of the drain; they stay in the bound.
    conns.upgraded(c, conn);
    auto& stream = conn->stream();
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
    // A client that does not answer the server's close within this is dropped.
    timeouts.handshake_timeout = options.websocket_close_wait;
    stream.set_option(timeouts);
    Headers extra = res.headers;
    stream.set_option(ws::stream_base::decorator([extra](ws::response_type& r) {
        for (const auto& [name, value] : extra.entries()) {
            // The handshake writes its own upgrade and framing headers, and a 101 has no body for
            // a content type to describe. A name or value that fails header_ok() is left out too.
            if (framing_header(name) || iequals(name, "upgrade") || iequals(name, "content-type") ||
                !header_ok(name, value)) {
                continue;
            }
            r.insert(name, value);
        }
    }));
    // The sockets one owner holds open are bounded: past it the newest is
    // upgraded and closed at once, as its handler refuses one.
    const WebSocketOwner& owner_of = res.websocket_owner;
    std::string owner;
    bool placed = false;
    if (owner_of.counted) {
        // A signed-in user is counted by id, as in "user 7", whatever the address; others share a
        // count per address key.
        owner = owner_of.user ? fmt::format("user {}", *owner_of.user) : "address " + address_share_key(client_of(req, options));
        placed = conns.take_ws_place(owner);
    }
    const upgrade_detail::WsPlace place{conns, owner, placed};

    // The request was already read from the socket, so it is rebuilt as a Beast message and handed
    // to async_accept(), which then does not read one itself.
    bhttp::request<bhttp::empty_body> up;
    up.method_string(req.method);
    up.target(req.target);
    up.version(req.version);
    for (const auto& [name, value] : req.headers.entries()) up.insert(name, value);
    auto [ec] = co_await stream.async_accept(up, tuple_awaitable);
    if (ec) {
        conn->shutdown_socket();
        conns.remove(c);
        co_return;
    }
    if (owner_of.counted && !placed) {
        conns.log_ws_refused(owner, req);
        try {
            // The code can reach the client only after the handshake, which is why the refusal
            // waits until here.
            co_await bridge::await_task(conn->close(owner_of.refusal_code, {}));
        } catch (const std::exception&) {
        }
    } else {
        try {
            co_await bridge::await_task(res.websocket(conn), server.router.owner_of(req));
        } catch (const std::exception& e) {
            // A failed session is logged and goes on to the normal close below, so the peer still
            // gets a close frame if the connection is open.
            log::root().error("websocket session failed: {}", e.what());
        }
        try {
            co_await bridge::await_task(close_if_open(conn));
        } catch (...) {
        }
    }
    // Also breaks the connection for a task that still holds `conn`: its later sends fail.
    conn->shutdown_socket();
    conns.remove(c);
}

}  // namespace pagelark::http::wire
