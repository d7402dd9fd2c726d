// What one body's read lends each of its parts.
#include "http/body_shared.hpp"

#include <algorithm>

#include "http/body_readers.hpp"

namespace pagelark::http::wire {

SharedRead::SharedRead(const IntakeHandles& intake, Conn& conn, beast::flat_buffer& buffer, Parser& parser,
                       Request& request, const BodyPolicy& policy, BodyBudget::Hold& hold)
    : intake_(intake),
      c_(conn),
      buf_(buffer),
      p_(parser),
      req_(request),
      policy_(policy),
      hold_(hold),
      declared_(parser.content_length()),
      spools_when_large_(!policy.limit || *policy.limit > kSpoolAbove),
      pace_(intake.server.options) {}

// A length of exactly 16 MiB does not count as large, and a larger one gives false too where the
// route's limit is 16 MiB or less, unless the body is meant for a file.
bool SharedRead::spools_from_start() const {
    return policy_.to_file || (declared_ && *declared_ > kSpoolAbove && spools_when_large_);
}

std::chrono::steady_clock::time_point SharedRead::room_by() const {
    return std::chrono::steady_clock::now() + options().body_rate_window;
}

std::uint64_t SharedRead::next_piece(std::uint64_t most) const {
    if (declared_) most = std::min(most, *declared_ - total_);
    // One byte past the limit may come in, or past_limit() could not turn true: with a limit of
    // 100 and 90 arrived, the piece is at most 11.
    if (policy_.limit) most = std::min(most, *policy_.limit + 1 - total_);
    // At least 1, even when the declared length has all arrived.
    return std::max<std::uint64_t>(most, 1);
}

BodyOutcome SharedRead::too_slow() {
    intake_.slow_lines.log(req_, hold_.owner(), pace_, total_, declared_);
    return BodyOutcome::TimedOut;
}

std::string SharedRead::arrived_text() const { return wire::arrived_text(total_, declared_); }

}  // namespace pagelark::http::wire
