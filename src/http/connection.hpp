#pragma once
// What the files of a connection's life share: the connection, the open
// connections and the server's state. Private to src/http/: it brings in
// Asio and Beast, so nothing outside this folder includes it.
#include <algorithm>
#include <atomic>
// g++ 12 pairs the class operator new of Asio's coroutine frames with the
// std::free inside Asio's aligned_delete and reports a mismatch that is not
// there: both ends go through Asio's own recycling allocator. It reports it
// where a coroutine of the including file ends (at -O1 with the sanitizers),
// so the warning stays off for the rest of each file of the connection.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "core/in_flight.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/utf8.hpp"
#include "http/body_budget.hpp"
#include "http/body_pace.hpp"
#include "http/client_ip.hpp"
#include "http/connection_bound.hpp"
#include "http/server.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
// A connection lives on one I/O thread's io_context, whose single thread
// orders its handlers: no strand is needed.
using Strand = asio::io_context::executor_type;
using bridge::await_task;
using bridge::on_blocking_pool;

class TextBlocks;

namespace wire {

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Stage = ConnectionBound::Stage;
class WsConn;
class AnswerWrites;

inline spdlog::logger& http_log() { return log::get("pagelark_backend::http"); }

enum class Framing { None, Length, Chunked, Close };
// A header a handler set that would break the framing of the answer (or
// split it) is not sent. Inline: it runs for every header of every answer.
inline bool header_ok(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), utf8::is_token_char)) return false;
    return std::memchr(value.data(), '\r', value.size()) == nullptr &&
           std::memchr(value.data(), '\n', value.size()) == nullptr &&
           std::memchr(value.data(), '\0', value.size()) == nullptr;
}
bool framing_header(std::string_view name);

// A connection closed to make room goes with a reset: the kernel drops what
// it holds of it at once.
inline void reset_socket(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// A signed-in body in memory asked to move to a spool file: set on any
// thread, after which its read on the socket is cancelled on the
// connection's strand.
struct MoveAsk {
    std::atomic<bool> asked{false};
    // The bound that others wait for room in; set before `asked`.
    std::atomic<BodyBudget::Bound> bound{BodyBudget::Bound::total};
};

// A body waiting for room in its spool file: the pace it has shown, for
// the bodies that may give way to it (`pace_now`, on the connection's
// strand, followed in `shown` while it waits), and, while it still holds
// its first pieces in memory, the ask to let go of them, which ends its
// wait.
struct SpoolWait {
    std::function<double()> pace_now;
    std::atomic<double> shown{0};
    std::shared_ptr<MoveAsk> moving;
    // `100 Continue` sent while it waited: a client that asks for it shows
    // its pace only once asked for its body.
    bool continued = false;
};

// Bytes a connection reads at once.
constexpr std::size_t kReadBuffer = 16 * 1024;

struct Conn;

// The open connections: their bound, which picks the one closed to make
// room, and the connections by id. The lock is taken at accept and close
// (a connection tells the bound what it does without it).
struct OpenConnections {
    explicit OpenConnections(ConnectionLimits limits) : bound(limits) {}
    std::mutex mutex;
    ConnectionBound bound;
    // What a drain waits for and a shed closes.
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> http;
    // Upgraded ones, for a shed of one whose close goes unanswered.
    std::unordered_map<std::uint64_t, std::weak_ptr<WsConn>> ws;
    // The WebSockets each owner holds open.
    std::unordered_map<std::string, std::size_t> ws_owners;
};

struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(Strand s) : strand(s), stream(s), body_timer(s) {}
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
    // The cancellable stream being sent, and whether it was cancelled.
    std::shared_ptr<BodyStream> watched;
    bool watched_cancelled = false;
    // Times the body read in progress (paced_read); a firing that belongs to
    // an earlier read is told apart by the generation.
    asio::steady_timer body_timer;
    std::uint64_t body_read_gen = 0;
    bool body_timed_out = false;
    // The ask of the body being read into memory, while it may be asked to
    // move to a spool file (read_body).
    std::shared_ptr<MoveAsk> move_ask;
    std::string head_buf;  // the response head being written
    InFlight::Hold open;   // counted by the server's drain while it is open

    // Its place in the bound of open connections (what it does there is set
    // on `strand`).
    ConnectionBound::Ticket ticket;
    // From the local proxy: it counts for the client its head names.
    bool via_proxy = false;
    // The forwarding header it was last counted by: the bound's books are
    // kept again only when a request names another client.
    std::optional<std::string> counted_by;
    // Reading a body before its handler runs: while it waits for the
    // client's bytes it may be shed, and once shed it reads nothing more.
    bool lazy_body = false;
    // A body read met chunked framing that does not parse: the request is
    // refused and nothing after it read.
    bool bad_body_framing = false;

    tcp::socket& socket() { return stream.socket(); }
    void cancel_watched() {
        if (!watched || watched_cancelled) return;
        watched_cancelled = true;
        watched->cancel();
    }
};

// While a cancellable stream is sent, one read stays pending on the socket:
// a client that closes or resets is noticed at once, not at the next write.
// What a client sends meanwhile (a pipelined request) is kept, up to a bound.
struct ClientWatch {
    explicit ClientWatch(Strand s) : settled(s) {}
    bool pending = false;
    bool done = false;
    asio::steady_timer settled;  // cancelled when a pending read ends after `done`
};
void watch_client(Conn& c, std::shared_ptr<ClientWatch> w);

// While a request is served, the connection watches whether its client is
// still there, and sets the request's client_gone once it has closed or
// reset, so that waits on its behalf end (client_watch.cpp).
struct GoneWatch : std::enable_shared_from_this<GoneWatch> {
    GoneWatch(std::shared_ptr<Conn> conn, std::shared_ptr<Event> ev);
    std::shared_ptr<Conn> c;
    std::shared_ptr<Event> gone;
    // Made when unread bytes first make it look again: most requests end
    // before that, and a timer is not free to make.
    std::optional<asio::steady_timer> timer;
    bool done = false;

    void start();
    // The pending readiness wait ends with the next byte or the close; it
    // finds the watch done then.
    void stop();
    void wait();
    void on_ready(beast::error_code ec);
    void look();
    void left();
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

enum class BodyOutcome { Ok, TooLarge, TimedOut, NoRoom, Failed };

// Writes all of `buffers`, allowing `stall` for each step of progress rather
// than for the whole (answer_write.cpp).
template <class Buffers>
asio::awaitable<beast::error_code> write_all(beast::tcp_stream& stream, Buffers buffers,
                                             std::chrono::milliseconds stall);

// One read of body bytes through the parser, cut when the window of `pace`
// runs out (body_pace.cpp).
asio::awaitable<beast::error_code> paced_read(Conn& c, beast::flat_buffer& buf, Parser& p, BodyPace& pace,
                                              bool wait_only = false, const MoveAsk* ask = nullptr);

// "POST /api/notes/{note_id}": the route's pattern, never the path itself
// (paths carry share tokens).
inline std::string route_text(const Request& req) {
    return req.method + " " + (req.route.empty() ? std::string("(no route)") : req.route);
}

// " (120 in all since the last such line)": what a throttled line stands for.
inline std::string since_last(std::uint64_t lines) {
    return lines > 1 ? fmt::format(" ({} in all since the last such line)", lines) : std::string();
}
// The same, then " (40 held back over all addresses)": lines of the cause
// for any key that its cap held back since its last line.
inline std::string since_last(const LogThrottle::Lines& lines, std::string_view keys) {
    std::string out = since_last(lines.lines);
    if (lines.capped > 0) out += fmt::format(" ({} held back over all {})", lines.capped, keys);
    return out;
}

// The client's address and port, IPv4 ones without the IPv6 mapping
// (accept_loop.cpp).
std::optional<PeerAddress> peer_of(const tcp::socket& socket);

// Drops an upgraded connection with a reset to make room, then runs `closed`
// on its strand (upgrade.cpp).
void reset_websocket(WsConn& ws, std::function<void()> closed);

}  // namespace wire

using namespace wire;

struct Server::Impl : std::enable_shared_from_this<Impl> {
    IoRuntime& rt;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Strand accept_strand;
    tcp::acceptor acceptor;
    std::atomic<bool> draining{false};
    std::atomic<bool> started{false};

    mutable OpenConnections conns;
    InFlight open_conns;  // what a drain waits for
    // The free space every file a request writes leaves, the spool files'
    // promised room in it, and the bodies' budget over both.
    std::shared_ptr<DiskFloor> floor;
    BodyBudget budget;
    // Bodies cut with 408 come in floods too: a line a minute for each cause
    // and client address, and a few a minute for each cause in all.
    LogThrottle body_lines;
    // The look at the spool files' room that runs while spooled bodies wait.
    std::atomic<bool> spool_watch{false};
    // Sheds, refusals and failed accepts come in floods: a line a minute for
    // each cause (and address or owner), and a few a minute for each cause in all.
    LogThrottle shed_lines;
    // Closed to accept (and refuse at once) a connection when descriptors
    // have run out and no connection can make room.
    int spare_fd = -1;

    Impl(IoRuntime& r, std::shared_ptr<const Router> rt_router, ServerOptions o)
        : rt(r),
          router(std::move(rt_router)),
          options(o),
          accept_strand(r.io(0).get_executor()),
          acceptor(accept_strand),
          conns(ConnectionLimits{o.max_connections, o.address_max_connections}),
          floor(o.disk_floor ? o.disk_floor : own_floor(*router, o)),
          budget(BodyBudgetLimits{o.body_memory_budget, o.body_user_memory, o.body_anonymous_memory,
                                  o.body_address_memory, o.body_spool_total, o.body_user_spool, floor->floor(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(o.body_rate_window) / 4},
                 floor),
          spare_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Impl() {
        if (spare_fd >= 0) ::close(spare_fd);
    }

    // Without the process's floor (a server alone, in tests): one of its own
    // over the spool folder.
    static std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
        DiskFloor::Options fo;
        fo.roots.push_back({router.temp_dir(), "the spool folder"});
        fo.floor = o.body_spool_free_floor;
        return std::make_shared<DiskFloor>(std::move(fo));
    }

    // Takes a new connection into the bound, closing one to make room when
    // it must; false: refused (its socket is closed).
    bool admit(const std::shared_ptr<Conn>& c);
    // A connection of the local proxy counts for the client its head names.
    void count_for_client(const std::shared_ptr<Conn>& c, const Request& req);
    // Frees a descriptor when accept found none: sheds a connection, else
    // accepts one and closes it at once.
    asio::awaitable<void> make_room();
    void log_shed(const ConnectionBound::Shed& shed, ConnectionBound::Cause cause, std::size_t open);
    void log_refused(std::string_view address, ConnectionBound::Cause cause, std::size_t open);
    void log_ws_refused(const std::string& owner, const Request& req);
    // Out of the drain: an upgraded WebSocket counts in the bound only.
    void upgraded(const std::shared_ptr<Conn>& c, const std::shared_ptr<WsConn>& ws) {
        {
            std::lock_guard lock(conns.mutex);
            conns.http.erase(c->ticket.id());
            conns.ws.emplace(c->ticket.id(), ws);
        }
        c->open.release();
    }
    void remove(const std::shared_ptr<Conn>& c) {
        {
            std::lock_guard lock(conns.mutex);
            conns.http.erase(c->ticket.id());
            conns.ws.erase(c->ticket.id());
            conns.bound.remove(c->ticket);
        }
        c->open.release();
    }
    // Takes a place among the WebSockets of `owner`; false past its bound.
    bool take_ws_place(const std::string& owner) {
        std::lock_guard lock(conns.mutex);
        auto& n = conns.ws_owners[owner];
        if (n >= options.owner_max_websockets) return false;
        ++n;
        return true;
    }
    void give_ws_place(const std::string& owner) {
        std::lock_guard lock(conns.mutex);
        auto it = conns.ws_owners.find(owner);
        if (it != conns.ws_owners.end() && --it->second == 0) conns.ws_owners.erase(it);
    }
    std::vector<std::shared_ptr<Conn>> snapshot() const {
        std::lock_guard lock(conns.mutex);
        std::vector<std::shared_ptr<Conn>> out;
        out.reserve(conns.http.size());
        for (const auto& [id, c] : conns.http) out.push_back(c);
        return out;
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Conn> c);
    asio::awaitable<BodyOutcome> read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                           const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The same for a body the router reads before its handler runs: the
    // connection may be shed while it waits for the client's bytes.
    asio::awaitable<BodyOutcome> read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                Request& req, const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The hold of a body charged to `owner`: the user, or the client address.
    BodyBudget::Hold hold_for(const Request& req, BodyOwner owner);
    // Raises the spool file of `hold` to `bytes`, waiting until `deadline`
    // (as hold_at_least), with the free space on its volume looked at first
    // when that is due; the wait follows `wait` (it ends when the body is
    // asked to let go of its memory: false then, with the ask set).
    asio::awaitable<bool> spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
                                     std::chrono::steady_clock::time_point deadline, const Request& req,
                                     SpoolWait& wait, std::optional<std::uint64_t> least = std::nullopt);
    // The spool total cut to the room on the disk, the volume looked at
    // first when that is due.
    asio::awaitable<void> look_at_disk();
    // While spooled bodies wait: the disk looked at and bodies asked to give
    // way four times a second, as room comes and paces change.
    void watch_spool();
    static asio::awaitable<void> spool_ticks(std::shared_ptr<Impl> self);
    void log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace, std::uint64_t arrived,
                      boost::optional<std::uint64_t> declared);
    // "address 203.0.113.9", for log lines of bodies without an owner.
    std::string address_owner(const Request& req) const;
    // The client's address after the forwarded-for rule, as handlers see it.
    std::string client_of(const Request& req) const {
        return client_ip_from_forwarded(req.headers, req.peer, options.trust_proxy_headers, options.trusted_proxies);
    }
    // Reads and drops a body its answer did not need (up to kDiscardLimit).
    asio::awaitable<BodyOutcome> discard_body(Conn& c, beast::flat_buffer& buf, Parser& p, const Request& req);
    // "100 Continue" when the client waits for it.
    asio::awaitable<bool> send_continue(Conn& c, const Request& req);
    // `watch`: a cancellable stream may keep a read pending on the socket.
    asio::awaitable<bool> write_response(Conn& c, const Request& req, Response res, bool& keep_alive,
                                         bool watch = true);
    // A written answer's blocks, freed as they leave; the head goes first.
    asio::awaitable<bool> send_text_blocks(Conn& c, TextBlocks& blocks, const std::string& head);
    asio::awaitable<bool> send_stream_body(Conn& c, BodyStream& stream, AnswerWrites& writes, Framing framing,
                                           std::optional<std::uint64_t> length, const OwnerKey& owner);
    asio::awaitable<void> run_websocket(std::shared_ptr<Conn> c, Request& req, Response res);
    asio::awaitable<void> close_connection(std::shared_ptr<Conn> c, bool linger);
};

}  // namespace pagelark::http
