#pragma once
// A request body taken in: charged to its owner's share before a byte of it
// is read, or refused, the whole read in its order, "100 Continue", and the
// lines of a body refused or cut (body_admission.cpp). The read's parts:
// body_read.hpp.
#include <atomic>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_throttle.hpp"
#include "http/body_budget.hpp"
#include "http/body_spool.hpp"
#include "http/wire.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http::wire {

struct Parser;
struct BodyPace;

enum class BodyOutcome { Ok, TooLarge, TimedOut, NoRoom, Failed };

// A body asked to stop reading from the socket: a signed-in body in memory
// asked to move to a spool file, or a spooled one asked to give way. Set on
// any thread, after which its read on the socket is cancelled on the
// connection's strand.
struct MoveAsk {
    std::atomic<bool> asked{false};
    // The bound that others wait for room in; set before `asked`.
    std::atomic<BodyBudget::Bound> bound{BodyBudget::Bound::total};
    // The read still listens to it (only touched on the connection's
    // strand): an ask withdrawn cancels nothing.
    bool current = true;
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
    ServerHandles server_;
    // The free space every file a request writes leaves, the spool files'
    // promised room in it, and the bodies' budget over both.
    std::shared_ptr<DiskFloor> floor_;
    BodyBudget budget_;
    // Bodies cut with 408 come in floods too: a line a minute for each cause
    // and client address, and a few a minute for each cause in all.
    LogThrottle lines_;
    // The spool files' room on the disk, looked at while spooled bodies wait.
    SpoolWatch spools_;
};

// What the parts of a body's read share of its admission.

// Raises `hold` to `bytes` (in memory, or with `spooled` in its spool
// file), waiting until `deadline` for room; a refusal is logged with its
// cause.
asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req,
                                    bool spooled = false, const std::atomic<double>* shown = nullptr,
                                    const Event* ends = nullptr, std::optional<std::uint64_t> least = std::nullopt);
// The line of a body refused with 503 for `refusal`, when it held `had`
// and needed `bytes`.
void log_refusal(const Request& req, const BodyBudget::Hold& hold, const BodyBudget::Refusal& refusal,
                 std::uint64_t had, std::uint64_t bytes);
// "its user's share of the memory for bodies": a bound, as lines name it.
std::string bound_text(BodyBudget::Bound bound, bool anonymous);
// "40 of 100 bytes arrived".
std::string arrived_text(std::uint64_t arrived, boost::optional<std::uint64_t> declared);
bool expects_continue(const Request& req);

}  // namespace pagelark::http::wire
