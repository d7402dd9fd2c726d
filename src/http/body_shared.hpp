#pragma once
// What one body's read lends each of its parts (body_read.hpp names them):
// the connection and its parser, the request and its hold, the budget, the
// pace and what has arrived (body_shared.cpp). Each part keeps its own
// state; this is what they all read.
#include <boost/optional/optional.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body_hold.hpp"
#include "http/body_pace.hpp"

namespace pagelark::http::wire {

struct Parser;
class SpoolWatch;

// Past this a body for memory goes to a spool file, and is read back.
constexpr std::uint64_t kSpoolAbove = 16ull << 20;

// What the intake lends every body's read: it outlives them.
struct IntakeHandles {
    BodyBudget& budget;
    const ServerHandles& server;
    SpoolWatch& spools;
    SlowBodyLines& slow_lines;
    // The intake, kept while the spool files' watch runs.
    std::weak_ptr<const void> keeper;
};

class SharedRead {
public:
    SharedRead(const IntakeHandles& intake, Conn& conn, beast::flat_buffer& buffer, Parser& parser,
               Request& request, const BodyPolicy& policy, BodyBudget::Hold& hold);
    SharedRead(const SharedRead&) = delete;
    SharedRead& operator=(const SharedRead&) = delete;

    BodyBudget& budget() const { return intake_.budget; }
    IoRuntime& rt() const { return intake_.server.rt; }
    const ServerHandles& server() const { return intake_.server; }
    const ServerOptions& options() const { return intake_.server.options; }
    SpoolWatch& spools() const { return intake_.spools; }
    std::shared_ptr<const void> keeper() const { return intake_.keeper.lock(); }

    Conn& conn() const { return c_; }
    beast::flat_buffer& buffer() const { return buf_; }
    Parser& parser() const { return p_; }
    Request& request() const { return req_; }
    const BodyPolicy& policy() const { return policy_; }
    BodyBudget::Hold& hold() const { return hold_; }

    const boost::optional<std::uint64_t>& declared() const { return declared_; }
    // Past kSpoolAbove a body for memory goes to a spool file, and is read back.
    bool spools_when_large() const { return spools_when_large_; }
    // A body for a file, or one announced past kSpoolAbove, goes to its
    // spool file from the start.
    bool spools_from_start() const;
    std::chrono::steady_clock::time_point began() const { return began_; }
    BodyPace& pace() { return pace_; }

    std::uint64_t total() const { return total_; }
    void arrived(std::uint64_t got) { total_ += got; }
    bool past_limit() const { return policy_.limit && total_ > *policy_.limit; }
    // The time a wait for room may last: one window of the pace.
    std::chrono::steady_clock::time_point room_by() const;
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    std::uint64_t next_piece(std::uint64_t most) const;
    // Its line, and 408.
    BodyOutcome too_slow();
    // "40 of 100 bytes arrived".
    std::string arrived_text() const;

private:
    const IntakeHandles intake_;
    Conn& c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    Request& req_;
    const BodyPolicy& policy_;
    BodyBudget::Hold& hold_;
    const boost::optional<std::uint64_t> declared_;
    const bool spools_when_large_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    BodyPace pace_;
    std::uint64_t total_ = 0;
};

}  // namespace pagelark::http::wire
