// A connection's life: its request head read, the body's admission set up,
// the request routed, the answer written, and the next request, until it
// closes.
#include "http/connection_parts.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body_readers.hpp"
#include "http/request_framing.hpp"
#include "http/websocket.hpp"

namespace pagelark::http {

namespace {

bool is_quiet_error(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// The request head, read whole before it is parsed: its lines are counted as
// its bytes arrive, so that a head of too many costs no more than its reads.
asio::awaitable<beast::error_code> read_head(Conn& c, beast::flat_buffer& buf, Parser& p, const ServerOptions& o,
                                             HeadLines lines) {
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
std::optional<beast::error_code> parse_buffered_head(beast::flat_buffer& buf, Parser& p, HeadLines& lines) {
    const auto state = lines.scan({static_cast<const char*>(buf.data().data()), buf.size()});
    if (state == HeadLines::State::too_many) return bhttp::error::header_limit;
    if (state != HeadLines::State::whole) return std::nullopt;
    beast::error_code ec;
    buf.consume(p.put(buf.data(), ec));
    if (ec == bhttp::error::need_more) return std::nullopt;
    return ec;
}

}  // namespace

asio::awaitable<void> Server::Impl::close_connection(std::shared_ptr<Conn> c, bool linger) {
    beast::error_code ec;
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

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    // What a connection holds of its client's bytes at once: a head, a chunk
    // line or a trailer past it is refused, whatever its client keeps sending.
    beast::flat_buffer buf(options.header_limit + 64 * 1024);
    c->buf = &buf;
    bool linger = false;
    // The watch of the request being served; a request left unfinished when
    // the connection goes has lost its client.
    std::shared_ptr<GoneWatch> serving;
    // A refusal of the request's framing: answered, and nothing after it read.
    auto refuse = [&](int status) {
        return write_all(c->stream, asio::buffer(refusal_answer(status)), options.write_stall_timeout);
    };
    try {
        for (;;) {
            if (draining) break;
            // The last chunk is seen once its whole trailer is buffered, and
            // before the trailer's fields are parsed; its extensions lie in
            // the buffer, where the line goes on.
            auto trailer_bound = [&buf, max = options.header_lines](std::uint64_t size, beast::string_view ext,
                                                                   beast::error_code& ec) {
                if (size != 0) return;
                const char* begin = static_cast<const char*>(buf.data().data());
                const char* end = begin + buf.size();
                if (ext.data() < begin || ext.data() > end) return;
                if (!trailer_fits({ext.data(), static_cast<std::size_t>(end - ext.data())}, max))
                    ec = bhttp::error::header_limit;
            };
            std::optional<Parser> parser;
            parser.emplace();
            auto& p = *parser;
            p.header_limit(static_cast<std::uint32_t>(options.header_limit));
            p.body_limit(boost::none);
            p.on_chunk_header(trailer_bound);

            // A new connection gets the head time-out from accept; between
            // requests the idle time-out runs until the next request's first
            // byte, and the head time-out from there. Pipelined bytes already
            // buffered start the head time-out at once.
            if (!c->answered) {
                c->stream.expires_after(options.header_timeout);
            } else if (buf.size() == 0) {
                c->stream.expires_after(options.idle_timeout);
            }
            // Between requests with nothing of the next one yet it is idle;
            // a new connection, or one whose next head has begun, waits for
            // its head.
            const bool between = c->answered && buf.size() == 0;
            if (!c->ticket.set_stage(between ? Stage::idle : Stage::head)) break;
            if (buf.size() == 0) {
                c->idle = true;
                auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kReadBuffer), tuple_awaitable);
                c->idle = false;
                if (ec) {
                    if (ec == beast::error::timeout) {
                        http_log().debug("closing a connection with no request for {} ms",
                                         (c->answered ? options.idle_timeout : options.header_timeout).count());
                    }
                    break;
                }
                buf.commit(n);
                if (between && !c->ticket.set_stage(Stage::head)) break;
            }
            if (c->answered) c->stream.expires_after(options.header_timeout);

            HeadLines lines(options.header_lines);
            auto buffered = parse_buffered_head(buf, p, lines);
            auto ec = buffered ? *buffered : co_await read_head(*c, buf, p, options, lines);
            if (ec) {
                if (ec == beast::error::timeout) {
                    // The stream is closed already; nothing can be answered.
                    http_log().debug("closing a connection whose request head did not arrive within {} ms",
                                     options.header_timeout.count());
                } else if (!is_quiet_error(ec) && c->socket().is_open()) {
                    co_await refuse(ec == bhttp::error::header_limit ? 431 : 400);
                    linger = true;
                }
                break;
            }

            Request req;
            {
                const auto& msg = p.get();
                req.method = std::string(msg.method_string());
                req.target = std::string(msg.target());
                req.version = static_cast<int>(msg.version());
                req.headers.reserve(16);
                for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
                req.peer = c->peer;
            }
            auto refused = head_refusal(req.version, req.headers);
            if (!refused) refused = take_origin_form(req.target, req.headers);
            if (refused) {
                co_await refuse(*refused);
                linger = true;
                break;
            }
            {
                const std::string_view target = req.target;
                const auto q = target.find('?');
                req.path = std::string(target.substr(0, q));
                if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
            }
            if (req.path.empty()) req.path = "/";
            // From here on it is served: shed while its head arrived, it ends.
            if (!c->ticket.set_stage(Stage::served)) break;
            if (c->via_proxy) count_for_client(c, req);
            bool keep_alive = p.keep_alive();
            req.client_gone = std::make_shared<Event>();
            serving = std::make_shared<GoneWatch>(c, req.client_gone);
            serving->start();

            Match match = router->match(req);
            auto declared = p.content_length();
            const bool over_limit = match.body.limit && declared && *declared > *match.body.limit;
            std::optional<StreamedBody> streamed;
            std::optional<PendingBody> pending;
            if (match.body.stream) {
                streamed.emplace(options, *c, buf, p, req, match.body.limit);
                if (over_limit) {
                    streamed->too_large_ = true;
                    req.body_too_large = true;
                }
                req.body_stream = &*streamed;
            } else if (over_limit) {
                // Refused on its announced length; the body is still on the wire.
                req.body_too_large = true;
                keep_alive = false;
                linger = true;
            } else if (!p.is_done()) {
                pending.emplace(
                    c->strand, match.body, [this](const Request& r, BodyOwner owner) { return hold_for(r, owner); },
                    [this, c, &buf, &p](Request& r, const BodyPolicy& policy, BodyBudget::Hold& hold) {
                        return read_lazy_body(c, buf, p, r, policy, hold);
                    });
                req.body_loader = &*pending;
            }
            // No deadline while the handler runs.
            c->stream.expires_never();

            Response res = co_await await_task(router->dispatch(req, match));
            req.body_loader = nullptr;
            auto stop_reads = std::move(req.stop_body_reads);
            // A handler that goes on reading the body while its answer goes
            // out (full duplex) lets go of it once the answer is sent.
            const bool duplex = streamed && stop_reads && !streamed->failed && !streamed->timed_out && !res.websocket;
            if (streamed && !duplex) {
                if (stop_reads) co_await await_task(stop_reads());
                req.body_stream = nullptr;
                if (streamed->failed) {
                    if (c->bad_body_framing) {
                        co_await refuse(400);
                        linger = true;
                    }
                    break;
                }
                if (streamed->timed_out) {
                    log_too_slow(req, address_owner(req), streamed->pace, streamed->total, declared);
                    res = body_timeout_response();
                    keep_alive = false;
                } else if (!streamed->complete()) {
                    // What the handler left unread is still on the wire.
                    keep_alive = false;
                    linger = true;
                }
                streamed.reset();
            }
            bool watch = true;
            if (duplex) {
                // Whether the body will be whole by the end is not known yet.
                if (!streamed->complete()) {
                    keep_alive = false;
                    watch = false;  // the body's own reads notice a client that leaves
                }
                co_await streamed->settle_continue();
            }
            if (pending) {
                BodyOutcome outcome = pending->outcome();
                if (!pending->started()) {
                    // Answered without its body: drop a small one and go on as
                    // if it had been read; close after a large one.
                    outcome = co_await discard_body(*c, buf, p, req);
                    if (outcome == BodyOutcome::TimedOut) outcome = BodyOutcome::TooLarge;
                }
                if (outcome == BodyOutcome::Failed) {
                    if (c->bad_body_framing) {
                        co_await refuse(400);
                        linger = true;
                    }
                    break;
                }
                if (outcome == BodyOutcome::TimedOut) keep_alive = false;
                if (outcome == BodyOutcome::TooLarge || outcome == BodyOutcome::NoRoom) {
                    keep_alive = false;
                    linger = true;
                }
                std::string().swap(req.body);
                req.body_file_owner.reset();
                pending->release();
                pending.reset();
            }

            if (res.websocket) {
                if (is_websocket_upgrade(req) && !draining) {
                    std::exchange(serving, nullptr)->stop();
                    co_await run_websocket(c, req, std::move(res));
                    co_return;
                }
                res = Response::text("Connection header did not include 'upgrade'", 400);
            }
            if (draining) keep_alive = false;
            bool ok = co_await write_response(*c, req, std::move(res), keep_alive, watch);
            if (duplex) {
                streamed->interrupt();
                co_await await_task(stop_reads());
                req.body_stream = nullptr;
                if (!streamed->complete()) linger = !streamed->failed || streamed->interrupted;
                streamed.reset();
            }
            c->answered = true;
            if (ok) std::exchange(serving, nullptr)->stop();
            if (!ok) {
                linger = false;
                break;
            }
            if (!keep_alive) break;
        }
    } catch (const std::exception& e) {
        http_log().error("connection failed: {}", e.what());
    }
    if (serving) serving->left();
    serving.reset();
    c->buf = nullptr;
    co_await close_connection(c, linger);
    remove(c);
}

}  // namespace pagelark::http
