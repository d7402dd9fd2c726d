#pragma once
// How a request's wait for a gate ends when it is not let in. Each wait on a
// request path has a limit, past which the request gets its area's busy
// refusal, and ends at once when the request's client has gone (the
// connection sets the event); the work then never starts, and the refusal
// is answered to no one. Light header: no Asio.
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services {

// True when the client of the request that `gone` belongs to has left
// (never for in-process callers, whose event is null).
bool client_has_gone(const Event* gone);

// Throws for a wait that was not let in: client_gone_error() (error.hpp) when the client
// has left (with one debug line naming `what`), else 503 `busy` with the
// retry delay.
[[noreturn]] void refuse_wait(const Event* gone, std::string_view what, std::string_view busy,
                              std::uint64_t retry_after);

}  // namespace pagelark::services
