#pragma once
// Session activity owed to login_sessions: one pending touch per session
// (its latest instant), written by one server job and kept until written,
// so that a touch never waits in a bound that others' work can fill, nor in
// the share of the address its request came from.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/server_job.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::services {

class SessionTouches {
public:
    using Steady = std::chrono::steady_clock;
    using Pending = std::vector<std::pair<std::string, Steady::time_point>>;

    explicit SessionTouches(ServerJob writer) : writer_(writer) {}
    // The writer's job, made with the state at start-up.
    ServerJob writer() const { return writer_; }

    // Notes the session's touch at `at` (a later one replaces it); true when
    // the writer is to be started (none runs).
    bool add(const std::string& sid_hash, Steady::time_point at);
    // Everything that waits, taken to be written.
    Pending take();
    // What was not written goes back, unless a later touch of its session
    // came meanwhile.
    void put_back(Pending rows);
    // The writer's end: false when touches came meanwhile (it goes on).
    bool end_run();
    std::size_t pending() const;
    // No writer runs, so nothing waits to be written.
    bool settled() const;

private:
    const ServerJob writer_;
    mutable std::mutex m_;
    // At most one entry per live session: only a checked token's session
    // gets here.
    std::unordered_map<std::string, Steady::time_point> pending_;
    bool running_ = false;
};

// The writer, a server job: writes what waits until nothing does, trying
// again after a failure with a growing pause.
Task<void> write_session_touches(Runtime& rt, db::Pool pool, std::shared_ptr<SessionTouches> touches);

// At the stop, once no request runs: waits up to `bound` for the writer to
// write what is owed; false (with a line) when some is left unwritten.
Task<bool> settle_session_touches(Runtime& rt, std::shared_ptr<SessionTouches> touches,
                                  std::chrono::milliseconds bound);

}  // namespace pagelark::services
