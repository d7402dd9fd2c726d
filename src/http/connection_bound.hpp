#pragma once
// The open connections of the server, bounded in total and per client
// address. A newcomer is always taken in: when a bound is full, the
// connection that has least to lose makes room for it, of the newcomer's own
// address when that address is at its bound, else of the address that holds
// most. Of an address, WebSockets whose close the client has not answered go
// first; then connections idle between requests, the one idle longest
// first; then connections whose request head is still arriving, the one that
// began longest ago first; then request bodies of callers without a sign-in
// that the server reads before their handler runs, the one furthest behind
// its pace first, so that a body that keeps its pace is closed last. A
// connection being served (a signed-in caller's request from its dispatch
// on, its body included; its handler running; an answer being written; an
// upgraded WebSocket) is never the one closed: when only such connections
// are left, the newcomer is refused.
//
// A connection from a trusted proxy is not held to the bound of an
// address at accept (every client behind the proxy comes from there); once
// its head names the client (the forwarding header), it counts for that
// client's address, and that address's bound applies.
//
// The table changes under the server's lock at accept, at close and when a
// proxied connection moves to its client's address, in O(log n); a shed
// looks through the connections of one address (of more only while a count
// it skips addresses by lags a change a connection is making). What a
// connection does is an atomic of its own, which it changes without the
// lock (a few times a request) and which a shed reads; what its address
// shares it only reads then, so the connections of one address on many
// threads (a proxy's) write no line in common a request.
// Light header, no Asio.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pagelark::http {

struct ConnectionLimits {
    std::size_t total = 1024;
    std::size_t per_address = 256;
};

// The bounds for a process that may hold `open_files` descriptors; a
// setting of 0 takes the default. The total leaves a reserve of descriptors
// for the database pool, files and spools, outgoing fetches and relays (a
// fifth of the limit, at least 512), and is at most 32,768 (held
// connections cost memory); a total set above the file limit is held to it.
// An address may hold 256, at most a quarter of the total.
ConnectionLimits connection_limits(std::uint64_t open_files, std::uint64_t total_setting,
                                   std::uint64_t per_address_setting);

// Raises the soft limit of open descriptors to the hard limit and returns
// the limit in force.
std::uint64_t raise_open_file_limit();

class ConnectionBound {
    struct Entry;
    struct Address;
    struct Hint;

public:
    using Clock = std::chrono::steady_clock;
    // What a connection does; a shed one is being closed.
    enum class Stage : std::uint8_t { head, idle, body, served, closing, shed };
    // Why a connection was closed, or a newcomer refused.
    enum class Cause : std::uint8_t { none, address, total, descriptors };

    // A connection's place in the bound, held by the connection.
    class Ticket {
    public:
        Ticket() = default;
        std::uint64_t id() const noexcept;
        // From the local proxy: it counts for the client its head names.
        bool via_proxy() const noexcept;
        // From the connection's own thread, without the lock. `mark` orders
        // the connections of one stage for a shed, earliest first: when it
        // went idle or began its head (now, without one), and for a body the
        // time by which what has arrived of it would have been on pace.
        // False once the connection was shed (its socket is being closed);
        // it stays shed.
        bool set_stage(Stage stage) noexcept;
        bool set_stage(Stage stage, Clock::time_point mark) noexcept;
        // A descriptor the connection holds besides its socket (a spool
        // file) counts against the total while held.
        void add_descriptor(int n) noexcept;

    private:
        friend class ConnectionBound;
        explicit Ticket(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
        bool change(Stage stage, std::int64_t mark) noexcept;
        std::shared_ptr<Entry> e_;
    };

    struct Shed {
        std::uint64_t id = 0;
        std::string address;
        std::size_t address_open = 0;  // what the address held, the shed one included
        Stage stage = Stage::head;     // what it was doing
    };
    struct Admission {
        std::optional<Ticket> ticket;  // none: refused, as only served connections could make room
        std::optional<Shed> shed;
        Cause cause = Cause::none;
    };

    explicit ConnectionBound(ConnectionLimits limits);
    ~ConnectionBound();
    ConnectionBound(const ConnectionBound&) = delete;
    ConnectionBound& operator=(const ConnectionBound&) = delete;

    // A new connection from `address`, its head to come. From a trusted
    // `proxy` it is filed apart from that address's clients, and only the
    // total holds it.
    Admission admit(std::string_view address, bool proxy = false);
    // A connection of a proxy whose head named its client: it counts for
    // `address` from now on (nothing when it already does). Past that
    // address's bound, one of the address's others makes room.
    std::optional<Shed> move_to(const Ticket& ticket, std::string_view address);
    // Takes out the connection that has least to lose of the address that
    // holds most, when descriptors run out below the bound.
    std::optional<Shed> shed_one();
    // The connection has closed (nothing more when it was shed).
    void remove(const Ticket& ticket);

    std::size_t open() const { return open_; }
    std::size_t open_of(std::string_view address) const;
    const ConnectionLimits& limits() const { return limits_; }

private:
    struct MoreHeld {
        bool operator()(const Address* a, const Address* b) const;
    };

    Address& address_of(std::string_view key, bool proxy);
    void file(const std::shared_ptr<Entry>& e, Address& a);
    // The connection of `a` with least to lose, shed; none when every one is
    // served.
    std::optional<Shed> shed_from(Address& a);
    // The same of the address that holds most, passing over the addresses
    // whose every connection is served.
    std::optional<Shed> shed_from_most();
    // Out of its address (under the lock); drops an address left empty.
    void unfile(Entry& e);
    bool full() const;

    ConnectionLimits limits_;
    std::size_t open_ = 0;
    // Descriptors connections hold besides their sockets.
    std::shared_ptr<std::atomic<std::int64_t>> extra_ = std::make_shared<std::atomic<std::int64_t>>(0);
    // Nodes keep their place, so the pointers to them stay valid.
    std::map<std::string, Address, std::less<>> addresses_;
    std::set<Address*, MoreHeld> most_;  // every address with a connection, most held first
    std::uint64_t next_id_ = 1;
};

}  // namespace pagelark::http
