#pragma once
// The open connections of the server, bounded in total and per peer
// address. A newcomer is always taken in: when a bound is full, the
// connection that has done least makes room for it, the oldest unfinished
// one (idle between requests, its head or its body still arriving) of the
// newcomer's own address when that address is at its bound, else of the
// address that holds most connections. A connection being served (a handler
// running, an answer being written, an upgraded WebSocket) is never the one
// closed: when only such connections are left, the newcomer is refused.
//
// The table changes under the server's lock at accept and close only, in
// O(log n); what a connection does is an atomic of its own, which it
// changes without the lock (a few times a request) and which a shed reads.
// Light header, no Asio.
#include <atomic>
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
// connections cost memory); an address may hold 256, at most a quarter of
// the total.
ConnectionLimits connection_limits(std::uint64_t open_files, std::uint64_t total_setting,
                                   std::uint64_t per_address_setting);

// Raises the soft limit of open descriptors to the hard limit and returns
// the limit in force.
std::uint64_t raise_open_file_limit();

class ConnectionBound {
    struct Entry;
    struct Address;
    struct Unfinished;

public:
    // What a connection does; a shed one is being closed.
    enum class Stage : std::uint8_t { waiting, body, served, shed };
    // Why a connection was closed, or a newcomer refused.
    enum class Cause : std::uint8_t { none, address, total, descriptors };

    // A connection's place in the bound, held by the connection.
    class Ticket {
    public:
        Ticket() = default;
        std::uint64_t id() const noexcept;
        // From the connection's own thread, without the lock. False once the
        // connection was shed (its socket is being closed); it stays shed.
        bool set_stage(Stage stage) noexcept;

    private:
        friend class ConnectionBound;
        explicit Ticket(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
        std::shared_ptr<Entry> e_;
    };

    struct Shed {
        std::uint64_t id = 0;
        std::string address;
        std::size_t address_open = 0;  // what the address held, the shed one included
        Stage stage = Stage::waiting;  // what it was doing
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

    // A new connection from `address`, waiting for its first request.
    Admission admit(std::string_view address);
    // Takes out the connection that has done least of the address that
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

    Address& address_of(std::string_view key);
    // The oldest connection of `a` that is not served, shed; none when
    // every one is served.
    std::optional<Shed> shed_from(Address& a);
    // The same of the address that holds most, passing over the addresses
    // whose every connection is served.
    std::optional<Shed> shed_from_most();
    // Out of the table (under the lock); drops an address left empty.
    void take_out(Entry& e);

    ConnectionLimits limits_;
    std::size_t open_ = 0;
    // Nodes keep their place, so the pointers to them stay valid.
    std::map<std::string, Address, std::less<>> addresses_;
    std::set<Address*, MoreHeld> most_;  // every address with a connection, most held first
    std::uint64_t next_id_ = 1;
};

}  // namespace pagelark::http
