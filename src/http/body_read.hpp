#pragma once
// The body intake: each request body read in its order, charged to its
// owner's share before a byte of it is read, or refused (body_read.cpp).
// A body's read lends its parts what they share (body_shared); each part
// keeps its own state: its room taken before a byte is asked for
// (body_admission), its pieces read into memory (body_in_memory), its
// bytes streamed to a spool file (body_spool) and read back from it
// (body_read_back). Each socket read at the body's pace is body_readers'.
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_hold.hpp"
#include "http/body_spool.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http::wire {

struct Parser;
struct BodyPace;

class BodyIntake : public std::enable_shared_from_this<BodyIntake> {
public:
    BodyIntake(ServerHandles server, std::shared_ptr<DiskFloor> floor);

    // Reads the body of `req` as `policy` says, charged to `hold`.
    asio::awaitable<BodyOutcome> read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                           const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The same for a body the router reads before its handler runs: the
    // connection may be shed while it waits for the client's bytes.
    asio::awaitable<BodyOutcome> read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                Request& req, const BodyPolicy& policy, BodyBudget::Hold& hold);
    // The hold of a body charged to `owner`: the user, or the client address.
    BodyBudget::Hold hold_for(const Request& req, BodyOwner owner);
    void log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace, std::uint64_t arrived,
                      boost::optional<std::uint64_t> declared);
    // "address 203.0.113.9", for log lines of bodies without an owner.
    std::string address_owner(const Request& req) const;

private:
    ServerHandles server_;
    // The free space every file a request writes leaves, the spool files'
    // promised room in it, and the bodies' budget over both.
    std::shared_ptr<DiskFloor> floor_;
    BodyBudget budget_;
    SlowBodyLines slow_lines_;
    // The spool files' room on the disk, looked at while spooled bodies wait.
    SpoolWatch spools_;
};

}  // namespace pagelark::http::wire
