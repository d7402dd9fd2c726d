// The body intake: each body's read in its parts, over the budget, the
// disk floor and the spool files' watch that every body shares.
#include "http/body_read.hpp"

#include "core/disk_floor.hpp"
#include "http/body_admission.hpp"
#include "http/body_in_memory.hpp"
#include "http/body_readers.hpp"
#include "http/body_shared.hpp"

namespace pagelark::http::wire {

namespace {

// Without the process's floor (a server alone, in tests): one of its own
// over the spool folder.
std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
    DiskFloor::Options fo;
    fo.roots.push_back({router.temp_dir(), "the spool folder"});
    fo.floor = o.body_spool_free_floor;
    return std::make_shared<DiskFloor>(std::move(fo));
}

// One body's read, in its steps: its room taken before it is asked for,
// its pieces read into memory, and (large, or moved out of memory) its bytes
// streamed to a spool file and read back.
asio::awaitable<BodyOutcome> read_one(IntakeHandles intake, Conn& c, beast::flat_buffer& buf, Parser& p,
                                      Request& req, const BodyPolicy& policy, BodyBudget::Hold& hold) {
    SharedRead r(intake, c, buf, p, req, policy, hold);
    if (p.is_done()) co_return BodyOutcome::Ok;
    if (policy.limit && r.declared() && *r.declared() > *policy.limit) co_return BodyOutcome::TooLarge;
    SpoolFile spool(r);
    if (!co_await admit(r, spool)) co_return BodyOutcome::NoRoom;
    if (!spool.continued() && !co_await send_continue(c, req, r.options())) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    InMemory memory(r);
    if (!r.spools_from_start()) {
        if (auto done = co_await memory.read()) co_return *done;
    }
    co_return co_await spool.read_through(memory.hand_on());
}

}  // namespace

BodyIntake::BodyIntake(ServerHandles server, std::shared_ptr<DiskFloor> floor)
    : server_(server),
      floor_(floor ? std::move(floor) : own_floor(server.router, server.options)),
      budget_(BodyBudgetLimits{server.options.body_memory_budget, server.options.body_user_memory,
                               server.options.body_anonymous_memory, server.options.body_address_memory,
                               server.options.body_spool_total, server.options.body_user_spool, floor_->floor(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(server.options.body_rate_window) /
                                   4},
              floor_),
      slow_lines_(server_.options),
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
    slow_lines_.log(req, owner, pace, arrived, declared);
}

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<BodyOutcome> BodyIntake::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                   const BodyPolicy& policy, BodyBudget::Hold& hold) {
    return read_one(IntakeHandles{budget_, server_, spools_, slow_lines_, weak_from_this()}, c, buf, p, req, policy,
                    hold);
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
