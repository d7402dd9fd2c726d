#pragma once
// The open connections of the server, bounded in total and per client
// address. A newcomer is always taken in: when a bound is full, the
// connection that has done least makes room for it. That is one that waits
// for a request (its head still arriving, or idle between requests) before
// one whose body is arriving, the longest in that state first, of the
// newcomer's own address when that address is at its bound, else of the
// address that holds most connections. A connection being served (a handler
// running, an answer being written, an upgraded WebSocket) is never the one
// closed: when only such connections are left, the newcomer is refused.
// Each change is O(log n). Not thread-safe (the server keeps it under its
// lock); light header, no Asio.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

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
public:
    using Id = std::uint64_t;
    // In the order in which connections are closed to make room.
    enum class Stage : std::uint8_t { waiting, body, served };
    // Why a connection was closed, or a newcomer refused.
    enum class Cause : std::uint8_t { none, address, total, descriptors };

    struct Shed {
        Id id = 0;
        std::string address;
        std::size_t address_open = 0;  // what the address held, the shed one included
        Stage stage = Stage::waiting;
    };
    struct Admission {
        std::optional<Id> id;  // none: refused, as only served connections could make room
        std::optional<Shed> shed;
        Cause cause = Cause::none;
    };

    explicit ConnectionBound(ConnectionLimits limits);
    ConnectionBound(const ConnectionBound&) = delete;
    ConnectionBound& operator=(const ConnectionBound&) = delete;

    // A new connection from `address`, waiting for its first request.
    Admission admit(std::string_view address);
    // What the connection does now, and (given) the address its request
    // counts for. False when it is not open here any more: it was shed.
    bool set_stage(Id id, Stage stage);
    bool set_stage(Id id, Stage stage, std::string_view address);
    // Takes out the connection that has done least of the address that
    // holds most, when descriptors run out below the bound.
    std::optional<Shed> shed_one();
    // The connection has closed (nothing when it was shed).
    void remove(Id id);

    std::size_t open() const { return conns_.size(); }
    std::size_t open_of(std::string_view address) const;
    const ConnectionLimits& limits() const { return limits_; }

private:
    // A connection's place in the order of shedding within its address:
    // stage, then the sequence number of the stage's start (oldest first).
    using Rank = std::tuple<Stage, std::uint64_t, Id>;
    struct Address {
        std::string key;
        std::size_t count = 0;
        std::set<Rank> sheddable;  // waiting and body stages
    };
    struct MoreHeld {
        bool operator()(const Address* a, const Address* b) const {
            return a->count != b->count ? a->count > b->count : a->key < b->key;
        }
    };
    struct Conn {
        Address* address;
        Stage stage;
        std::uint64_t since;
    };

    Address& address_of(std::string_view key);
    // Call before a change of the address's count or sheddable set, and
    // settle after it: keeps `most_` in step and drops an empty address.
    void unlist(Address& a);
    void settle(Address& a);
    void enter(Id id, Conn& c);
    void leave(Id id, const Conn& c);
    Shed take(const Rank& rank);

    ConnectionLimits limits_;
    std::unordered_map<Id, Conn> conns_;
    // Nodes keep their place, so the pointers below stay valid.
    std::map<std::string, Address, std::less<>> addresses_;
    // The addresses with a connection that may be shed, most held first.
    std::set<Address*, MoreHeld> most_;
    Id next_id_ = 1;
    std::uint64_t next_since_ = 0;
};

}  // namespace pagelark::http
