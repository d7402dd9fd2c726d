// A body's hold as its read's parts share it: raised or refused with its
// line, the asks to stop reading, and the lines of a body cut for its pace.
#include "http/body_hold.hpp"

#include <boost/asio/post.hpp>

#include "core/event.hpp"
#include "http/body_pace.hpp"
#include "http/connection_log.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http::wire {

// The declared length is optional because a body can come without one; there is then no total to
// set the count against, and the text says so.
std::string arrived_text(std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    if (!declared) return fmt::format("{} bytes arrived, no length announced", arrived);
    return fmt::format("{} of {} bytes arrived", arrived, *declared);
}

// Gives a noun phrase that callers set into their own sentences, such as "{} ({} bytes) had no
// room for it". `anonymous` changes the words only for the two share bounds, whose owner differs
// without a sign-in.
std::string bound_text(BodyBudget::Bound bound, bool anonymous) {
    switch (bound) {
        case BodyBudget::Bound::share:
            return anonymous ? "its address's share of the memory for bodies"
                             : "its user's share of the memory for bodies";
        case BodyBudget::Bound::anonymous:
            return "the memory for bodies of callers without a sign-in";
        case BodyBudget::Bound::spool_share:
            return anonymous ? "the spool files of callers without a sign-in" : "its user's share of spool files";
        case BodyBudget::Bound::spool_total:
            return "the spool files of all bodies";
        case BodyBudget::Bound::disk:
            return "the free space kept on the data directory";
        case BodyBudget::Bound::gave_way:
            return "the spool files";
        // Besides the total this takes in `none` and `stopped`, on which hold_at_least returns
        // before it logs.
        default:
            return "the memory for all bodies";
    }
}

void log_refusal(const Request& req, const BodyBudget::Hold& hold, const BodyBudget::Refusal& refusal,
                 std::uint64_t had, std::uint64_t bytes) {
    const std::string bound = bound_text(refusal.bound, hold.anonymous());
    // Here `bound_bytes` is the room the floor leaves, not the floor itself, so the general
    // wording below would put the wrong name to the number.
    if (refusal.never_fits && refusal.bound == BodyBudget::Bound::disk) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than the room of spool "
                        "files that the free space kept on the data directory leaves ({} bytes)",
                        route_text(req), hold.owner(), bytes, refusal.bound_bytes);
    } else if (refusal.never_fits) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than {} ({} bytes)",
                        route_text(req), hold.owner(), bytes, bound, refusal.bound_bytes);
    } else {
        // A full share is its owner's doing; a full budget is everyone's.
        const bool own = refusal.bound == BodyBudget::Bound::share ||
                         (refusal.bound == BodyBudget::Bound::spool_share && !hold.anonymous());
        // Callers without a sign-in have one spool share together, so that one full is a warning,
        // while one address's full memory share stays at info.
        const auto level = own ? spdlog::level::info : spdlog::level::warn;
        http_log().log(level,
                       "request body refused with 503 on {} ({}): {} ({} bytes) had no room for it in time; it holds "
                       "{} bytes and needs {}",
                       route_text(req), hold.owner(), bound, refusal.bound_bytes, had, bytes);
    }
}

// `bytes` is the size to reach, not an increment: with 8192 bytes arrived and a step of 65536,
// charge_piece asks for 73728. False means refused or stopped, and the hold keeps what it had.
asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req, bool spooled,
                                    const std::atomic<double>* shown, const Event* ends,
                                    std::optional<std::uint64_t> least) {
    const std::uint64_t had = spooled ? hold.spooled() : hold.in_memory();
    // Within the room now, for the early return and the refusal's line; the
    // budget reads the room again as it checks the ask.
    const std::uint64_t asked = bytes;
    if (least) bytes = budget.within_room(bytes, *least);
    // Never shrinks a hold: one that already has enough returns without asking the budget.
    if (had >= bytes) co_return true;
    // Time already spent comes off the wait, so calls given the same deadline share one span
    // instead of each starting anew.
    const auto wait = deadline - std::chrono::steady_clock::now();
    // `ends` replaces the client's event rather than adding to it: a caller that passes one must
    // have it set when the client goes too, if that is to end the wait.
    const Event* stop = ends ? ends : req.client_gone.get();
    // Two statements: g++ 12 destroys a task that a conditional gives to
    // co_await twice (as AddressSanitizer shows).
    BodyBudget::Refusal refusal;
    if (spooled) {
        refusal = co_await bridge::await_task(budget.raise_spooled(hold, rt, wait, asked, stop, shown, least));
    } else {
        refusal = co_await bridge::await_task(budget.raise(hold, rt, wait, bytes, stop));
    }
    if (!refusal) co_return true;
    // Handled before log_refusal, since no bound was full. A stop through `ends` with the client
    // still there leaves no line.
    if (refusal.bound == BodyBudget::Bound::stopped) {
        // No one is left to answer: the wait gives its place up, quietly.
        if (req.client_gone && req.client_gone->is_set())
            http_log().debug("request body on {} ({}) gave up its wait for room: its client has gone",
                             route_text(req), hold.owner());
        co_return false;
    }
    log_refusal(req, hold, refusal, had, bytes);
    co_return false;
}

// `asked` is set before the cancel is posted, so a read that the cancel interrupts finds it set.
// If no read is under way the cancel has nothing to stop, and the flag alone tells the read loop
// at its next round.
void ask_to_stop_reading(const std::shared_ptr<MoveAsk>& ask, const std::weak_ptr<Conn>& conn, Strand strand) {
    ask->asked = true;
    asio::post(strand, [ask, conn] {
        auto c = conn.lock();
        // Checked on the strand, when the handler runs: an offer withdrawn after the post must not
        // cancel a later read on the same socket. The weak pointer keeps a queued ask from
        // prolonging the connection's life.
        if (!c || !ask->current) return;
        boost::system::error_code ignored;
        c->socket().cancel(ignored);
    });
}

// The callback captures the shared ask and not `this`, so the offer can be moved while the budget
// still holds the callback. The hold is kept as a plain pointer and must outlive the offer.
MoveOffer::MoveOffer(BodyBudget::Hold& hold, Conn& c) : hold_(&hold), ask_(std::make_shared<MoveAsk>()) {
    hold.offer_move([ask = ask_, w = c.weak_from_this(), strand = c.strand](BodyBudget::Bound bound) {
        // Stored first because the reader loads the bound as soon as it sees `asked`.
        ask->bound = bound;
        ask_to_stop_reading(ask, w, strand);
    });
}

MoveOffer& MoveOffer::operator=(MoveOffer&& o) noexcept {
    if (this != &o) {
        // The offer held until now has to be withdrawn before its pointers are overwritten, or its
        // hold would go on being asked for a read that no longer listens.
        withdraw();
        hold_ = o.hold_;
        // The move leaves `o.ask_` null, so the destructor of `o` withdraws nothing from the hold.
        ask_ = std::move(o.ask_);
        o.hold_ = nullptr;
    }
    return *this;
}

// Can be called repeatedly, as the null ask ends later calls. It writes `current`, so it belongs
// on the connection's strand, and so do the destructor and the move assignment that call it.
void MoveOffer::withdraw() {
    if (!ask_) return;
    hold_->withdraw_move();
    // A cancel already posted has its own reference to the ask; resetting ours would not stop it,
    // this flag does.
    ask_->current = false;
    ask_.reset();
}

void SlowBodyLines::log(const Request& req, std::string_view owner, const BodyPace& pace, std::uint64_t arrived,
                        boost::optional<std::uint64_t> declared) {
    // Lines are throttled by address key even for a signed-in user, whose name appears only in the
    // text.
    const std::string address = address_share_key(client_of(req, options_));
    // The two causes have separate keys, so a flood of one does not silence the other for the same
    // address.
    const auto lines = lines_.admit(pace.by_hold ? "408 held" : "408 rate", address);
    if (!lines) return;
    // Dividing by 1000.0 keeps the fraction: 2500 ms is logged as 2.5 s.
    const auto secs = pace.window_ms / 1000.0;
    if (pace.by_hold) {
        http_log().info("request body cut with 408 on {} ({}): it holds {} bytes of memory and came at less than {} "
                        "bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.held, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    } else {
        http_log().info("request body cut with 408 on {} ({}): it came at less than {} bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    }
}

}  // namespace pagelark::http::wire
