#pragma once
// Session activity owed to login_sessions: one pending touch per session
// (its latest instant), written by one server job and kept until written,
// so that a touch never waits in a bound that others' work can fill, nor in
// the share of the address its request came from.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/coalescing_writer.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::services {

class SessionTouches {
public:
    using Steady = std::chrono::steady_clock;

    // The writer's job is made here, from the key handed at start-up.
    SessionTouches(Runtime& rt, db::Pool pool, const ServerJobKey& jobs);

    // Notes the session's touch at `at` (a later one replaces it) and wakes
    // the writer.
    void add(const std::string& sid_hash, Steady::time_point at) { writer_.add(sid_hash, at); }
    std::size_t pending() const { return writer_.pending(); }
    // No writer runs, so nothing waits to be written.
    bool settled() const { return writer_.settled(); }

private:
    // At most one entry per live session: only a checked token's session
    // gets here.
    CoalescingWriter<std::string, Steady::time_point> writer_;
};

// At the stop, once no request runs: waits up to `bound` for the writer to
// write what is owed; false (with a line) when some is left unwritten.
Task<bool> settle_session_touches(Runtime& rt, std::shared_ptr<SessionTouches> touches,
                                  std::chrono::milliseconds bound);

}  // namespace pagelark::services
