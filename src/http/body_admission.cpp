// A request body taken in: charged to its owner's share before a byte of it
// is read, or refused, and read in its order: into memory, or through a
// spool file (body_read.hpp names the parts); "100 Continue", and the lines
// of a body refused or cut.
#include "http/body_admission.hpp"

#include <algorithm>

#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "http/answer_write.hpp"
#include "http/body_read.hpp"
#include "http/body_readers.hpp"
#include "http/connection_log.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http::wire {

std::string arrived_text(std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    if (!declared) return fmt::format("{} bytes arrived, no length announced", arrived);
    return fmt::format("{} of {} bytes arrived", arrived, *declared);
}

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
        default:
            return "the memory for all bodies";
    }
}

void log_refusal(const Request& req, const BodyBudget::Hold& hold, const BodyBudget::Refusal& refusal,
                 std::uint64_t had, std::uint64_t bytes) {
    const std::string bound = bound_text(refusal.bound, hold.anonymous());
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
        const auto level = own ? spdlog::level::info : spdlog::level::warn;
        http_log().log(level,
                       "request body refused with 503 on {} ({}): {} ({} bytes) had no room for it in time; it holds "
                       "{} bytes and needs {}",
                       route_text(req), hold.owner(), bound, refusal.bound_bytes, had, bytes);
    }
}

bool expects_continue(const Request& req) {
    const auto expect = req.header("expect");
    return expect && iequals(*expect, "100-continue");
}

asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req, bool spooled,
                                    const std::atomic<double>* shown, const Event* ends,
                                    std::optional<std::uint64_t> least) {
    const std::uint64_t had = spooled ? hold.spooled() : hold.in_memory();
    // Within the room now, for the early return and the refusal's line; the
    // budget reads the room again as it checks the ask.
    const std::uint64_t asked = bytes;
    if (least) bytes = budget.within_room(bytes, *least);
    if (had >= bytes) co_return true;
    const auto wait = deadline - std::chrono::steady_clock::now();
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

namespace {

// Without the process's floor (a server alone, in tests): one of its own
// over the spool folder.
std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
    DiskFloor::Options fo;
    fo.roots.push_back({router.temp_dir(), "the spool folder"});
    fo.floor = o.body_spool_free_floor;
    return std::make_shared<DiskFloor>(std::move(fo));
}

// Before a byte is asked for. One that could never be held is refused
// (read, it would only be refused at the end); one for a spool file
// takes its whole room there (without a length, a first step of it):
// the bodies let in can finish, and one that finds none waits its turn,
// or is refused, before it is sent.
asio::awaitable<bool> take_room_first(BodyRead& r) {
    if (r.declared) {
        const bool spooled = r.policy.to_file || (*r.declared > kSpoolAbove && r.spools_when_large);
        if (spooled) co_await r.spools.look_at_disk();
        if (auto refusal = r.budget.never_fits(r.hold, *r.declared, !r.policy.to_file, spooled)) {
            r.hold.refused(refusal);
            log_refusal(r.req, r.hold, refusal, 0, *r.declared);
            co_return false;
        }
        if (spooled && !co_await spool_room(r, *r.declared, r.room_by())) co_return false;
    } else if (r.policy.to_file) {
        co_await r.spools.look_at_disk();
        if (!co_await spool_room(r, unlengthed_room(r, 0), r.room_by(), 0)) co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options) {
    if (expects_continue(req)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

BodyIntake::BodyIntake(ServerHandles server, std::shared_ptr<DiskFloor> floor)
    : server_(server),
      floor_(floor ? std::move(floor) : own_floor(server.router, server.options)),
      budget_(BodyBudgetLimits{server.options.body_memory_budget, server.options.body_user_memory,
                               server.options.body_anonymous_memory, server.options.body_address_memory,
                               server.options.body_spool_total, server.options.body_user_spool, floor_->floor(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(server.options.body_rate_window) /
                                   4},
              floor_),
      spools_(server_.rt, *floor_, budget_) {}

BodyBudget::Hold BodyIntake::hold_for(const Request& req, BodyOwner owner) {
    if (owner.user_id) return budget_.for_user(*owner.user_id);
    return budget_.for_address(client_of(req, server_.options));
}

std::string BodyIntake::address_owner(const Request& req) const {
    return "address " + address_share_key(client_of(req, server_.options));
}

void BodyIntake::log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace,
                              std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    const std::string address = address_share_key(client_of(req, server_.options));
    const auto lines = lines_.admit(pace.by_hold ? "408 held" : "408 rate", address);
    if (!lines) return;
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

// One body's read, in its steps: its room taken before it is asked for,
// its pieces read into memory, and (large, or moved out of memory) its bytes
// streamed to a spool file and read back.
asio::awaitable<BodyOutcome> BodyIntake::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                   const BodyPolicy& policy, BodyBudget::Hold& hold) {
    BodyRead r(*this, budget_, server_, spools_, c, buf, p, req, policy, hold);
    if (r.p.is_done()) co_return BodyOutcome::Ok;
    if (r.policy.limit && r.declared && *r.declared > *r.policy.limit) co_return BodyOutcome::TooLarge;
    if (!co_await take_room_first(r)) co_return BodyOutcome::NoRoom;
    if (!r.spool_wait.continued && !co_await send_continue(c, req, r.options)) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    // A body announced past kSpoolAbove goes to its spool file from the start.
    bool spool = r.policy.to_file || (r.declared && *r.declared > kSpoolAbove && r.spools_when_large);
    if (!spool) {
        if (auto done = co_await read_into_memory(r)) co_return *done;
    }
    co_return co_await read_through_spool_file(r);
}

asio::awaitable<BodyOutcome> BodyIntake::read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                        Request& req, const BodyPolicy& policy,
                                                        BodyBudget::Hold& hold) {
    // A body that a signed-in caller's request reads once its sign-in is
    // known is that request being served: its user's share and the pace
    // bound it, and it is never shed. Only a body of a caller without a
    // sign-in may make room while it waits for its bytes.
    p.sheddable = hold.anonymous();
    co_return co_await read_body(*c, buf, p, req, policy, hold);
}

}  // namespace pagelark::http::wire
