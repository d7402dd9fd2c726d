// A connection's life: its request head read, the body's admission set up,
// the request routed, the answer written, and the next request, until it
// closes.
#include <poll.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <variant>

#include "core/event.hpp"
#include "http/answer_write.hpp"
#include "http/body_read.hpp"
#include "http/body_readers.hpp"
#include "http/connection_log.hpp"
#include "http/connection_loop.hpp"
#include "http/open_connections.hpp"
#include "http/request_framing.hpp"
#include "http/task_bridge.hpp"
#include "http/upgrade.hpp"
#include "http/websocket.hpp"

namespace pagelark::http {

namespace wire {

namespace {

namespace bhttp = boost::beast::http;

bool is_quiet_error(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// The last chunk is seen once its whole trailer is buffered, and before the
// trailer's fields are parsed; its extensions lie in the buffer, where the
// line goes on. The parser keeps a reference: it must outlive the parser.
auto trailer_bound(const beast::flat_buffer& buf, std::size_t max) {
    return [&buf, max](std::uint64_t size, beast::string_view ext, boost::system::error_code& ec) {
        if (size != 0) return;
        const char* begin = static_cast<const char*>(buf.data().data());
        const char* end = begin + buf.size();
        if (ext.data() < begin || ext.data() > end) return;
        if (!trailer_fits({ext.data(), static_cast<std::size_t>(end - ext.data())}, max))
            ec = bhttp::error::header_limit;
    };
}

// The request head, read whole before it is parsed: its lines are counted as
// its bytes arrive, so that a head of too many costs no more than its reads.
asio::awaitable<boost::system::error_code> read_head(Conn& c, beast::flat_buffer& buf, Parser& p,
                                                     const ServerOptions& o, HeadLines lines) {
    for (;;) {
        const auto state = lines.scan({static_cast<const char*>(buf.data().data()), buf.size()});
        if (state == HeadLines::State::too_many) co_return bhttp::error::header_limit;
        if (state == HeadLines::State::whole) break;
        if (buf.size() >= o.header_limit) co_return bhttp::error::header_limit;
        auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(kReadBuffer), tuple_awaitable);
        if (ec == asio::error::eof) co_return buf.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        if (ec) co_return ec;
        buf.commit(n);
    }
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buf, p, tuple_awaitable);
    co_return ec;
}

// A head already whole in the buffer (most are, from the first read) is
// parsed here: no read of its own to wait for. Parsed as the head's read
// parses it; none when more bytes are needed.
std::optional<boost::system::error_code> parse_buffered_head(beast::flat_buffer& buf, Parser& p, HeadLines& lines) {
    const auto state = lines.scan({static_cast<const char*>(buf.data().data()), buf.size()});
    if (state == HeadLines::State::too_many) return bhttp::error::header_limit;
    if (state != HeadLines::State::whole) return std::nullopt;
    boost::system::error_code ec;
    buf.consume(p.put(buf.data(), ec));
    if (ec == bhttp::error::need_more) return std::nullopt;
    return ec;
}

asio::awaitable<void> close_connection(std::shared_ptr<Conn> c, bool linger) {
    boost::system::error_code ec;
    c->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && c->socket().is_open()) {
        // Read what the client still sends (up to a bound) so that closing
        // with unread data does not reset the connection before the client
        // has read our answer.
        c->stream.expires_after(std::chrono::seconds(2));
        std::vector<char> sink(16 * 1024);
        std::uint64_t drained = 0;
        while (drained < 64ull * 1024 * 1024) {
            auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (rec) break;
            drained += n;
        }
    }
    c->stream.close();
}

// While a request is served, the connection watches whether its client is
// still there, and sets the request's client_gone once it has closed or
// reset, so that waits on its behalf end. It reads nothing: what the client
// sends meanwhile (the body, a pipelined request) stays on the socket for
// the readers that take it. A readiness wait sleeps while nothing comes; with
// unread bytes waiting it looks again every kGoneLook instead.
constexpr auto kGoneLook = std::chrono::milliseconds(50);

struct GoneWatch : std::enable_shared_from_this<GoneWatch> {
    GoneWatch(std::shared_ptr<Conn> conn, std::shared_ptr<Event> ev) : c(std::move(conn)), gone(std::move(ev)) {}
    std::shared_ptr<Conn> c;
    std::shared_ptr<Event> gone;
    // Made when unread bytes first make it look again: most requests end
    // before that, and a timer is not free to make.
    std::optional<asio::steady_timer> timer;
    bool done = false;

    void start() { wait(); }
    // The pending readiness wait ends with the next byte or the close; it
    // finds the watch done then.
    void stop() {
        done = true;
        if (timer) timer->cancel();
    }
    void wait() {
        c->socket().async_wait(tcp::socket::wait_read,
                               [self = shared_from_this()](boost::system::error_code ec) { self->on_ready(ec); });
    }
    void on_ready(boost::system::error_code ec) {
        if (done) return;
        // Cancelled by a body read's own timer, or the like: look again.
        if (ec && ec != asio::error::operation_aborted) return left();
        look();
    }
    void look() {
        if (done) return;
        if (!c->socket().is_open()) return left();
        pollfd pf{c->socket().native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&pf, 1, 0) < 0) return wait();
        if (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) return left();
        if (!(pf.revents & POLLIN)) return wait();
        if (!timer) timer.emplace(c->strand);
        timer->expires_after(kGoneLook);
        timer->async_wait([self = shared_from_this()](boost::system::error_code tec) {
            if (!tec) self->look();
        });
    }
    void left() {
        done = true;
        gone->set();
        c->cancel_watched();
    }
};

// The line of refused turns, for `lines` of them.
void log_refused(const AnonymousSettings& s, std::string_view method, std::string_view route, std::uint64_t lines) {
    http_log().warn(
        "{} {}: refused a request without a sign-in ({} since the last such line): its turn lay more than {} ms off "
        "while signed-in requests were served ({} a second for callers without a sign-in together)",
        method, route, lines, s.max_wait.count(), s.rate);
}

// What the end of a request's body leaves of its connection: the next
// request; a close after the answer; a close after the answer that first
// reads what the client still sends (the body is still on the wire); a body
// still read while its answer goes out, whose own reads notice a client that
// leaves (the connection closes after it); or the end, with no answer (the
// body could not be read).
enum class AfterBody { go_on, close, close_after_reading, read_on, broken };

// A request's body as its route takes it, from before its handler runs to
// the end of its answer: streamed to the handler (and maybe still read while
// the answer goes out), read before the handler runs, dropped when its
// answer did not need it, or refused on its announced length.
class RequestBody {
public:
    RequestBody(BodyIntake& bodies, const ServerOptions& o, std::shared_ptr<Conn> c, beast::flat_buffer& buf,
                Parser& p, Request& req)
        : bodies_(bodies), options_(o), c_(std::move(c)), buf_(buf), p_(p), req_(req), declared_(p.content_length()) {}

    AfterBody attach(const Match& match) {
        const bool over_limit = match.body.limit && declared_ && *declared_ > *match.body.limit;
        if (match.body.stream) {
            auto& streamed = kind_.emplace<StreamedBody>(options_, *c_, buf_, p_, req_, match.body.limit);
            if (over_limit) {
                streamed.refuse_as_too_large();
                req_.body_too_large = true;
            }
            req_.body_stream = &streamed;
        } else if (over_limit) {
            // Refused on its announced length; the body is still on the wire.
            req_.body_too_large = true;
            return AfterBody::close_after_reading;
        } else if (!p_.is_done()) {
            BodyIntake& bodies = bodies_;
            auto& pending = kind_.emplace<PendingBody>(
                c_->strand, match.body,
                [&bodies](const Request& r, BodyOwner owner) { return bodies.hold_for(r, owner); },
                [&bodies, c = c_, &buf = buf_, &p = p_](Request& r, const BodyPolicy& policy,
                                                        BodyBudget::Hold& hold) {
                    return bodies.read_lazy_body(c, buf, p, r, policy, hold);
                });
            req_.body_loader = &pending;
        }
        return AfterBody::go_on;
    }

    // The handler has answered with `res` (a body that timed out turns it
    // into a 408).
    asio::awaitable<AfterBody> settle(Response& res) {
        req_.body_loader = nullptr;
        stop_reads_ = std::move(req_.stop_body_reads);
        AfterBody after = AfterBody::go_on;
        if (auto* streamed = std::get_if<StreamedBody>(&kind_)) {
            // A handler that goes on reading the body while its answer goes
            // out (full duplex) lets go of it once the answer is sent.
            if (stop_reads_ && !streamed->failed() && !streamed->timed_out() && !res.websocket) {
                // Whether the body will be whole by the end is not known yet.
                after = streamed->complete() ? AfterBody::go_on : AfterBody::read_on;
                co_await streamed->settle_continue();
                co_return after;
            }
            after = co_await end_streamed(*streamed, res);
        } else if (auto* pending = std::get_if<PendingBody>(&kind_)) {
            after = co_await end_pending(*pending);
            std::string().swap(req_.body);
            req_.body_file_owner.reset();
            pending->release();
        }
        kind_.emplace<std::monostate>();
        co_return after;
    }

    // The answer is out: a body still read beside it stops.
    asio::awaitable<AfterBody> finish() {
        auto* streamed = std::get_if<StreamedBody>(&kind_);
        if (!streamed) co_return AfterBody::go_on;
        streamed->interrupt();
        co_await bridge::await_task(stop_reads_());
        req_.body_stream = nullptr;
        AfterBody after = AfterBody::go_on;
        if (!streamed->complete())
            after = streamed->failed() && !streamed->interrupted() ? AfterBody::close : AfterBody::close_after_reading;
        kind_.emplace<std::monostate>();
        co_return after;
    }

private:
    // A streamed body whose handler has answered and let go of it.
    asio::awaitable<AfterBody> end_streamed(StreamedBody& streamed, Response& res) {
        if (stop_reads_) co_await bridge::await_task(stop_reads_());
        req_.body_stream = nullptr;
        if (streamed.failed()) co_return AfterBody::broken;
        if (streamed.timed_out()) {
            bodies_.log_too_slow(req_, bodies_.address_owner(req_), streamed.pace(), streamed.total(), declared_);
            res = body_timeout_response();
            co_return AfterBody::close;
        }
        // What the handler left unread is still on the wire.
        co_return streamed.complete() ? AfterBody::go_on : AfterBody::close_after_reading;
    }

    // A body read before its handler ran, or, answered without it, dropped
    // when small (the connection goes on as if it had been read) and left
    // for the close when large.
    asio::awaitable<AfterBody> end_pending(PendingBody& pending) {
        BodyOutcome outcome = pending.outcome();
        if (!pending.started()) {
            outcome = co_await discard_body(options_, *c_, buf_, p_, req_);
            if (outcome == BodyOutcome::TimedOut) outcome = BodyOutcome::TooLarge;
        }
        switch (outcome) {
            case BodyOutcome::Failed:
                co_return AfterBody::broken;
            case BodyOutcome::TimedOut:
                co_return AfterBody::close;
            case BodyOutcome::TooLarge:
            case BodyOutcome::NoRoom:
                co_return AfterBody::close_after_reading;
            default:
                co_return AfterBody::go_on;
        }
    }

    BodyIntake& bodies_;
    const ServerOptions& options_;
    std::shared_ptr<Conn> c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    Request& req_;
    const boost::optional<std::uint64_t> declared_;
    std::variant<std::monostate, StreamedBody, PendingBody> kind_;
    std::function<Task<void>()> stop_reads_;
};

// How one request goes after another on a connection, until it closes.
class ConnectionLoop {
public:
    ConnectionLoop(const ServerHandles& server, OpenConnections& conns, BodyIntake& bodies, std::shared_ptr<Conn> c)
        : server_(server),
          options_(server.options),
          conns_(conns),
          bodies_(bodies),
          c_(std::move(c)),
          // What a connection holds of its client's bytes at once: a head, a
          // chunk line or a trailer past it is refused, whatever its client
          // keeps sending.
          buf_(options_.header_limit + 64 * 1024) {
        c_->buf = &buf_;
    }

    asio::awaitable<void> run() {
        try {
            for (;;) {
                if (server_.draining) break;
                const Next next = co_await serve_one();
                if (next == Next::upgraded) co_return;
                if (next == Next::close) break;
            }
        } catch (const std::exception& e) {
            http_log().error("connection failed: {}", e.what());
        }
        // A request left unfinished when the connection goes has lost its client.
        if (serving_) serving_->left();
        serving_.reset();
        c_->buf = nullptr;
        co_await close_connection(c_, linger_);
        conns_.remove(c_);
    }

private:
    enum class Next { request, close, upgraded };

    // One request, from its head to its answer.
    asio::awaitable<Next> serve_one() {
        auto bound = trailer_bound(buf_, options_.header_lines);
        Parser p;
        p.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        p.body_limit(boost::none);
        p.on_chunk_header(bound);
        if (!co_await wait_for_head()) co_return Next::close;
        Request req;
        if (!co_await read_request(p, req)) co_return Next::close;
        if (!start_serving(req)) co_return Next::close;

        Match match = server_.router.match(req);
        bool keep_alive = p.keep_alive();
        RequestBody body(bodies_, options_, c_, buf_, p, req);
        after_body(body.attach(match), keep_alive);
        // No deadline while the handler runs.
        c_->stream.expires_never();
        // Not a conditional expression: g++ 12 mishandles a co_await in one.
        Response res;
        if (co_await take_turn(req, match)) {
            res = co_await bridge::await_task(server_.router.dispatch(req, match));
        } else {
            res = co_await bridge::await_task(server_.router.answer_instead(req, busy_response()));
        }
        const AfterBody after = co_await body.settle(res);
        if (after == AfterBody::broken) co_return co_await end_broken_body(p);
        after_body(after, keep_alive);
        co_return co_await answer(req, std::move(res), keep_alive, body, after != AfterBody::read_on);
    }

    // The answer written, or the connection upgraded; a body still read
    // beside the answer stops once it is out. `watch`: as write_response.
    asio::awaitable<Next> answer(Request& req, Response res, bool keep_alive, RequestBody& body, bool watch) {
        if (res.websocket) {
            // A socket's life is not a request's.
            signed_in_.end();
            if (is_websocket_upgrade(req) && !server_.draining) {
                std::exchange(serving_, nullptr)->stop();
                co_await run_websocket(server_, conns_, c_, req, std::move(res));
                co_return Next::upgraded;
            }
            res = Response::text("Connection header did not include 'upgrade'", 400);
        }
        if (server_.draining) keep_alive = false;
        const bool ok = co_await write_response(server_, *c_, heads_, req, std::move(res), keep_alive, watch);
        after_body(co_await body.finish(), keep_alive);
        signed_in_.end();
        c_->answered = true;
        if (!ok) {
            linger_ = false;
            co_return Next::close;
        }
        std::exchange(serving_, nullptr)->stop();
        co_return keep_alive ? Next::request : Next::close;
    }

    // Until the first byte of the next head. A new connection gets the head
    // time-out from accept; between requests the idle time-out runs until
    // the next request's first byte, and the head time-out from there.
    // Pipelined bytes already buffered start the head time-out at once.
    // False: the connection ends.
    asio::awaitable<bool> wait_for_head() {
        if (!c_->answered) {
            c_->stream.expires_after(options_.header_timeout);
        } else if (buf_.size() == 0) {
            c_->stream.expires_after(options_.idle_timeout);
        }
        // Between requests with nothing of the next one yet it is idle; a
        // new connection, or one whose next head has begun, waits for its head.
        const bool between = c_->answered && buf_.size() == 0;
        if (!c_->ticket.set_stage(between ? Stage::idle : Stage::head)) co_return false;
        if (buf_.size() == 0) {
            c_->idle = true;
            auto [ec, n] = co_await c_->stream.async_read_some(buf_.prepare(kReadBuffer), tuple_awaitable);
            c_->idle = false;
            if (ec) {
                if (ec == beast::error::timeout) {
                    http_log().debug("closing a connection with no request for {} ms",
                                     (c_->answered ? options_.idle_timeout : options_.header_timeout).count());
                }
                co_return false;
            }
            buf_.commit(n);
            if (between && !c_->ticket.set_stage(Stage::head)) co_return false;
        }
        if (c_->answered) c_->stream.expires_after(options_.header_timeout);
        co_return true;
    }

    // The head read and parsed into `req`, or refused (false: the
    // connection ends).
    asio::awaitable<bool> read_request(Parser& p, Request& req) {
        HeadLines lines(options_.header_lines);
        auto buffered = parse_buffered_head(buf_, p, lines);
        auto ec = buffered ? *buffered : co_await read_head(*c_, buf_, p, options_, lines);
        if (ec) {
            if (ec == beast::error::timeout) {
                // The stream is closed already; nothing can be answered.
                http_log().debug("closing a connection whose request head did not arrive within {} ms",
                                 options_.header_timeout.count());
            } else if (!is_quiet_error(ec) && c_->socket().is_open()) {
                co_await refuse(ec == bhttp::error::header_limit ? 431 : 400);
            }
            co_return false;
        }
        const auto& msg = p.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = static_cast<int>(msg.version());
        req.headers.reserve(16);
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        req.peer = c_->peer;
        auto refused = head_refusal(req.version, req.headers);
        if (!refused) refused = take_origin_form(req.target, req.headers);
        if (refused) {
            co_await refuse(*refused);
            co_return false;
        }
        const std::string_view target = req.target;
        // Sizes, not substr: g++ 12 at -O3 sees an npos + 1 past the end there.
        const std::size_t q = std::min(target.find('?'), target.size());
        req.path.assign(target.data(), q);
        if (q < target.size()) req.query.assign(target.data() + q + 1, target.size() - q - 1);
        if (req.path.empty()) req.path = "/";
        co_return true;
    }

    // From here on it is served (shed while its head arrived, it ends), and
    // its client watched.
    bool start_serving(Request& req) {
        if (!c_->ticket.set_stage(Stage::served)) return false;
        if (c_->ticket.via_proxy()) conns_.count_for_client(c_, req, counted_by_);
        req.client_gone = std::make_shared<Event>();
        serving_ = std::make_shared<GoneWatch>(c_, req.client_gone);
        serving_->start();
        return true;
    }

    // A signed-in request counts until its answer is out; one without a
    // sign-in waits for its turn behind them. A sign-in takes none: its
    // bounds are its own (per account and address, and its part of the
    // pool), and a flood of pages must not keep a right password out; nor
    // does a route whose answer costs nothing (the health check).
    // False: it was refused, or its client left while it waited.
    asio::awaitable<bool> take_turn(Request& req, const Match& match) {
        if (const auto user = server_.router.token_user_of(req, match)) {
            if (co_await token_holds(req, *user)) {
                req.token_user = *user;
                signed_in_ = server_.anonymous.signed_in(AnonymousAdmission::Clock::now());
                co_return true;
            }
            req.token_refused = true;
        }
        if (match.signs_in || match.takes_no_turn) co_return true;
        if (!server_.anonymous.holds(AnonymousAdmission::Clock::now())) co_return true;
        const auto turn = co_await bridge::await_task(
            server_.anonymous.take(server_.rt, req.client_gone.get()));
        const std::string_view route = req.route.empty() ? std::string_view("(no route)") : std::string_view(req.route);
        if (turn.line) log_refused(server_.anonymous.settings(), req.method, route, turn.line);
        if (turn.line_after) {
            server_.rt.post_after(*turn.line_after, [held = server_.anonymous.held_line(),
                                                     settings = server_.anonymous.settings(), method = req.method,
                                                     route = std::string(route)] {
                if (auto n = held(AnonymousAdmission::Clock::now())) log_refused(settings, method, route, n);
            });
        }
        co_return !turn.refused && !req.client_gone->is_set();
    }

    // A revoked session's token, or one naming a deleted user, is no
    // sign-in here: it would skip the turns and hold them on for everyone.
    // Checked as a sign-in is, charged to the address; a check that fails
    // on the database leaves the answer to the handler's own.
    asio::awaitable<bool> token_holds(const Request& req, std::int64_t user) {
        if (!options_.sign_in_holds) co_return true;
        try {
            co_return co_await bridge::await_task(options_.sign_in_holds(req, user),
                                                  server_.router.owner_of(req, true));
        } catch (const std::exception&) {
        }
        co_return true;
    }

    Response busy_response() const {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(options_.anonymous.max_wait).count();
        return body_memory_response(static_cast<std::uint64_t>(std::max<std::int64_t>(wait, 1)));
    }

    void after_body(AfterBody after, bool& keep_alive) {
        if (after != AfterBody::go_on) keep_alive = false;
        if (after == AfterBody::close_after_reading) linger_ = true;
    }

    // A body that could not be read ends the connection; one whose chunked
    // framing did not parse is refused first.
    asio::awaitable<Next> end_broken_body(const Parser& p) {
        if (p.bad_framing) co_await refuse(400);
        co_return Next::close;
    }

    // A refusal of the request's framing: answered, and nothing after it read.
    asio::awaitable<void> refuse(int status) {
        co_await write_all(c_->stream, asio::buffer(refusal_answer(status)), options_.write_stall_timeout);
        linger_ = true;
    }

    const ServerHandles& server_;
    const ServerOptions& options_;
    OpenConnections& conns_;
    BodyIntake& bodies_;
    std::shared_ptr<Conn> c_;
    beast::flat_buffer buf_;
    bool linger_ = false;
    // The watch of the request being served.
    std::shared_ptr<GoneWatch> serving_;
    // The answers' head buffer, and what a proxy's connection was last
    // counted by.
    AnswerHeads heads_;
    ProxyCount counted_by_;
    AnonymousAdmission::SignedIn signed_in_;
};

asio::awaitable<void> run_loop(const ServerHandles& server, OpenConnections& conns, BodyIntake& bodies,
                               std::shared_ptr<Conn> c) {
    ConnectionLoop loop(server, conns, bodies, std::move(c));
    co_await loop.run();
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<void> serve_connection(const ServerHandles& server, OpenConnections& conns, BodyIntake& bodies,
                                       std::shared_ptr<Conn> c) {
    return run_loop(server, conns, bodies, std::move(c));
}

}  // namespace wire

}  // namespace pagelark::http
