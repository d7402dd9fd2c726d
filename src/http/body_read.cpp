// One body's read by the intake: what its steps share.
#include "http/body_read.hpp"

#include <algorithm>

#include "http/body_readers.hpp"

namespace pagelark::http::wire {

BodyRead::BodyRead(BodyIntake& intake, BodyBudget& body_budget, const ServerHandles& handles, SpoolWatch& watch,
                   Conn& conn, beast::flat_buffer& buffer, Parser& parser, Request& request,
                   const BodyPolicy& body_policy, BodyBudget::Hold& body_hold)
    : in(intake),
      budget(body_budget),
      server(handles),
      spools(watch),
      options(handles.options),
      c(conn),
      buf(buffer),
      p(parser),
      req(request),
      policy(body_policy),
      hold(body_hold),
      declared(parser.content_length()),
      spools_when_large(!body_policy.limit || *body_policy.limit > kSpoolAbove),
      pace(options) {
    spool_wait.pace_now = [this] { return pace_shown(*this); };
}

BodyRead::~BodyRead() { stop_asking(*this); }

std::chrono::steady_clock::time_point BodyRead::room_by() const {
    return std::chrono::steady_clock::now() + options.body_rate_window;
}

std::uint64_t BodyRead::next_piece(std::uint64_t most) const {
    if (declared) most = std::min(most, *declared - total);
    if (policy.limit) most = std::min(most, *policy.limit + 1 - total);
    return std::max<std::uint64_t>(most, 1);
}

BodyOutcome BodyRead::too_slow() {
    in.log_too_slow(req, hold.owner(), pace, total, declared);
    return BodyOutcome::TimedOut;
}

std::string BodyRead::arrived() const { return arrived_text(total, declared); }

}  // namespace pagelark::http::wire
