#pragma once
// What a server is started with: its bounds of connections, heads, bodies
// and answers, and the time-outs that keep slow clients from holding them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/task.hpp"
#include "http/anonymous_admission.hpp"
#include "http/trusted_proxies.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http {

struct Request;

// Time-outs that keep a slow or silent client from holding a connection.
// None of them applies while a handler runs, nor once a connection has been
// upgraded to WebSocket (that layer pings on its own).
struct ServerOptions {
    // Connections the kernel keeps for accept: a burst of thousands is taken
    // without the client's retry of its handshake (a second or more).
    int backlog = 4096;
    // Open connections in all, and of one client address (upgraded
    // WebSockets included). A newcomer past either is still taken: the
    // connection that has least to lose makes room (see connection_bound.hpp).
    std::size_t max_connections = 16384;
    std::size_t address_max_connections = 256;
    // Upgraded WebSockets one owner holds open: a signed-in user (as the
    // handler names it), else a client address. Past it the newest is
    // upgraded and closed at once with the handler's refusal code.
    std::size_t owner_max_websockets = 32;
    // How long a WebSocket waits for its client to answer the server's close
    // (and for the upgrade's answer to be written) before it is dropped.
    std::chrono::milliseconds websocket_close_wait = std::chrono::seconds(5);
    // A request head: its bytes, and its header lines after the request
    // line. Past either the request is answered 431 and the connection
    // closed; the lines are counted before any is parsed.
    std::size_t header_limit = 64 * 1024;
    std::size_t header_lines = 100;
    // The whole request head must arrive within this: counted from accept for
    // the first request on a connection, from its first byte for later ones
    // (from the previous answer when it was already buffered). On expiry the
    // connection is closed without an answer.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // How long a keep-alive connection may wait for the next request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
    // A request body must keep coming: in every window of this much time
    // spent waiting for it, at least body_min_rate bytes a second of it (or
    // its rest) arrive, else the request is answered 408 and the connection
    // closed. A large upload that keeps flowing is never cut; a trickle is,
    // whatever the size of its steps. Time the server itself takes (a
    // handler between reads, a wait for memory) is not counted.
    std::chrono::milliseconds body_rate_window = std::chrono::seconds(30);
    std::uint64_t body_min_rate = 1024;
    // Bytes that request bodies may hold in memory at once, over every
    // connection. A signed-in body that finds no room, or that others wait
    // behind, goes on in a spool file and is read back once whole; a body
    // that must wait (a read-back, one without a sign-in, a body for a spool
    // file) waits up to one rate window, then gets 503. A body is charged
    // for the bytes that have arrived and the piece being read into
    // (64 KiB), never for the length announced; the first 8 KiB of a body
    // are not charged.
    std::uint64_t body_memory_budget = 160ull << 20;
    // What one signed-in user's bodies may hold in memory at once (a body
    // larger than this takes all of it, with the rest of its memory from
    // the total) ...
    std::uint64_t body_user_memory = 40ull << 20;
    // ... what the bodies of callers without a sign-in may hold in all (at
    // most half the total), and of that what one client address may hold
    // (IPv6 addresses by their /64).
    std::uint64_t body_anonymous_memory = 16ull << 20;
    std::uint64_t body_address_memory = 1ull << 20;
    // The bytes of spool files of bodies at once, and of one signed-in
    // user's (callers without a sign-in count as one, never more than the
    // room there is), a body with a length charged its whole length when it
    // starts; and the free space they leave on their volume at least, kept
    // by `disk_floor` (the process's, which every file a request writes
    // keeps), or without one by a floor of the server's own over its spool
    // folder.
    std::uint64_t body_spool_total = 1024ull << 20;
    std::uint64_t body_user_spool = 264ull << 20;
    std::uint64_t body_spool_free_floor = 1024ull << 20;
    std::shared_ptr<DiskFloor> disk_floor;
    // A body of a caller without a sign-in that holds more than 1 MiB in
    // memory must also arrive at its held bytes divided by this, a second:
    // what it holds turns over, rather than staying held for hours at the
    // minimum rate. A signed-in body keeps the minimum rate only, within its
    // user's share. Zero: no such rule.
    std::chrono::seconds body_hold_turnover = std::chrono::seconds(600);
    // The client address of a body without a sign-in, of a socket without
    // one and of a connection in the bound of one address's connections
    // comes from the forwarding header when the peer is a trusted proxy
    // (http/client_ip): for a connection, once its head has arrived.
    bool trust_proxy_headers = true;
    TrustedProxies trusted_proxies;
    // Longest time without progress while writing an answer. There is no total
    // limit: streamed answers (event streams, proxied bodies) run as long as
    // the client keeps reading.
    std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(300);
    // An answer held in a memory budget (a whole note list) must be taken
    // at answer_min_rate bytes a second in every answer_rate_window spent
    // writing it (counted on what the client has acknowledged, looked at
    // while a write waits too), else the connection is cut and the budget gets the memory
    // back: a client that stops reading lets go within a window, a slow link
    // well above the rate is never cut.
    std::chrono::milliseconds answer_rate_window = std::chrono::seconds(10);
    std::uint64_t answer_min_rate = 16 * 1024;
    // Requests without a sign-in while signed-in ones compete: all of them
    // together at a stated rate (http/anonymous_admission.hpp). Signed-in
    // here: a request whose token names a user (Router::token_user_of) and
    // holds by `sign_in_holds`.
    AnonymousSettings anonymous;
    // Whether the token that names `user` still holds: its session and its
    // user, through the sign-in check's caches. Its reads are charged as a
    // sign-in's are (to the request's address), never to the user it names.
    // Without it a token's signature is enough.
    std::function<Task<bool>(const Request&, std::int64_t user)> sign_in_holds;
};

}  // namespace pagelark::http
