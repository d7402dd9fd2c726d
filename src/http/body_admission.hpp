#pragma once
// A request body taken in: charged to its owner's share before it is read,
// held in memory or in a spool file, waiting for room (giving way to bodies
// that keep their pace), and the lines of a body refused or cut
// (body_admission.cpp).
#include <atomic>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log_throttle.hpp"
#include "http/body_budget.hpp"
#include "http/wire.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http::wire {

struct Parser;
struct BodyPace;
struct SpoolWait;

enum class BodyOutcome { Ok, TooLarge, TimedOut, NoRoom, Failed };

// A body asked to stop reading from the socket: a signed-in body in memory
// asked to move to a spool file, or a spooled one asked to give way. Set on
// any thread, after which its read on the socket is cancelled on the
// connection's strand.
struct MoveAsk {
    std::atomic<bool> asked{false};
    // The bound that others wait for room in; set before `asked`.
    std::atomic<BodyBudget::Bound> bound{BodyBudget::Bound::total};
};

// "100 Continue" when the client waits for it; false when it could not be
// written.
asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options);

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
    class Read;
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
    static asio::awaitable<void> spool_ticks(std::shared_ptr<BodyIntake> self);

    ServerHandles server_;
    // The free space every file a request writes leaves, the spool files'
    // promised room in it, and the bodies' budget over both.
    std::shared_ptr<DiskFloor> floor_;
    BodyBudget budget_;
    // Bodies cut with 408 come in floods too: a line a minute for each cause
    // and client address, and a few a minute for each cause in all.
    LogThrottle lines_;
    // The look at the spool files' room that runs while spooled bodies wait.
    std::atomic<bool> spool_watch_{false};
};

}  // namespace pagelark::http::wire
