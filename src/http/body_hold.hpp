#pragma once
// What the parts of a body's read share of its hold: the read's outcome, the
// ask to stop reading from the socket, a hold raised or refused with its
// line, and the lines of a body cut for its pace (body_hold.cpp).
#include <atomic>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_throttle.hpp"
#include "http/body_budget.hpp"
#include "http/wire.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::http::wire {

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

// Offers `ask` to the budget's callers on any thread: once asked, the
// connection's read is cancelled on its strand, unless the connection has
// gone on to another ask by then.
void ask_to_stop_reading(const std::shared_ptr<MoveAsk>& ask, const std::weak_ptr<Conn>& conn, Strand strand);

// A signed-in body's offer to move out of memory, made to the budget
// through its hold; withdrawn when it ends, after which its ask cancels
// nothing.
class MoveOffer {
public:
    MoveOffer() = default;
    MoveOffer(BodyBudget::Hold& hold, Conn& c);
    MoveOffer(MoveOffer&& o) noexcept : hold_(o.hold_), ask_(std::move(o.ask_)) { o.hold_ = nullptr; }
    MoveOffer& operator=(MoveOffer&& o) noexcept;
    MoveOffer(const MoveOffer&) = delete;
    MoveOffer& operator=(const MoveOffer&) = delete;
    ~MoveOffer() { withdraw(); }

    void withdraw();
    explicit operator bool() const { return ask_ != nullptr; }
    const std::shared_ptr<MoveAsk>& ask() const { return ask_; }

private:
    BodyBudget::Hold* hold_ = nullptr;
    std::shared_ptr<MoveAsk> ask_;
};

// What a body read into memory hands on to its spool file when it moves
// there: its pieces (the last holding `fill` bytes), why it moved (for the
// line) and its offer, withdrawn once the pieces are written.
struct PiecesLeft {
    std::vector<std::string> pieces;
    std::size_t fill = 0;
    std::string moved;
    MoveOffer offer;
};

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

// The lines of bodies cut with 408. They come in floods too: a line a
// minute for each cause and client address, and a few a minute for each
// cause in all.
class SlowBodyLines {
public:
    explicit SlowBodyLines(const ServerOptions& options) : options_(options) {}
    void log(const Request& req, std::string_view owner, const BodyPace& pace, std::uint64_t arrived,
             boost::optional<std::uint64_t> declared);

private:
    const ServerOptions& options_;
    LogThrottle lines_;
};

}  // namespace pagelark::http::wire
