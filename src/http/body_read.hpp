#pragma once
// One body's read by the intake, as its parts share it: what the intake
// lends it and what each step leaves for the next (body_read.cpp). The
// steps: its room taken before a byte is asked for (body_admission), its
// pieces read into memory (body_in_memory), its bytes streamed to a spool
// file (body_spool) and read back from it (body_read_back). Each socket
// read at the body's pace is body_readers'.
#include <boost/optional/optional.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "http/body_admission.hpp"
#include "http/body_in_memory.hpp"
#include "http/body_pace.hpp"
#include "http/body_spool.hpp"

namespace pagelark::http::wire {

// Past this a body for memory goes to a spool file, and is read back.
constexpr std::uint64_t kSpoolAbove = 16ull << 20;

struct BodyRead {
    BodyRead(BodyIntake& intake, BodyBudget& budget, const ServerHandles& server, SpoolWatch& spools, Conn& conn,
             beast::flat_buffer& buffer, Parser& parser, Request& request, const BodyPolicy& body_policy,
             BodyBudget::Hold& body_hold);
    ~BodyRead();
    BodyRead(const BodyRead&) = delete;
    BodyRead& operator=(const BodyRead&) = delete;

    // The time a wait for room may last: one window of the pace.
    std::chrono::steady_clock::time_point room_by() const;
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    std::uint64_t next_piece(std::uint64_t most) const;
    // Its line, and 408.
    BodyOutcome too_slow();
    std::string arrived() const;

    BodyIntake& in;
    BodyBudget& budget;
    const ServerHandles& server;
    SpoolWatch& spools;
    const ServerOptions& options;
    Conn& c;
    beast::flat_buffer& buf;
    Parser& p;
    Request& req;
    const BodyPolicy& policy;
    BodyBudget::Hold& hold;
    const boost::optional<std::uint64_t> declared;
    // Past kSpoolAbove a body for memory goes to a spool file, and is read back.
    const bool spools_when_large;
    const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    BodyPace pace;
    std::uint64_t total = 0;
    SpoolWait spool_wait;
    InMemory memory;
};

}  // namespace pagelark::http::wire
