#pragma once
// Process: the parts of the process-wide state that every area's work reads
// (the runtime, the settings, the database, the clock, the fetch guard, the
// request limits, the note write turns, the batches running, the user caches
// and the co-editing rooms), without the areas' own holders that AppState adds
// (state.hpp). A service that needs none of those holders takes Process&, so
// adding or changing an area's holder rebuilds only the code that uses them.
#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "holder.hpp"
#include "process_settings.hpp"
#include "state_fwd.hpp"

namespace pagelark { class Environment; class DiskFloor; class DetachedWork; class ServerJobKey; }
namespace pagelark::http { class HttpClient; }
namespace pagelark::platform { class Volumes; }
namespace pagelark::services {
class PythonSupervisorHandle;
class RateLimiter;
struct NotesState;
struct BatchState;
struct AccountsState;
class CollabHub;
Built<RateLimiter> build_rate_limiter(const Clock& clock);
Built<NotesState> build_notes_state();
Built<BatchState> build_batch_state();
Built<AccountsState> build_accounts_state(const Clock& clock, Runtime& rt, const db::Pool& pool,
                                         const ServerJobKey& jobs);
Built<CollabHub> build_collab_hub();
}  // namespace pagelark::services
namespace pagelark::services::fetch {
class FetchGuard;
Built<FetchGuard> build_fetch_guard(Runtime& rt, const Config& config);
}  // namespace pagelark::services::fetch

namespace pagelark {

struct Process {
    using Steady = std::chrono::steady_clock;

    // `jobs` names the server's own jobs of the parts built here; the
    // process keeps the jobs, not the key.
    Process(Runtime& rt, db::Pool pool, Config config, std::shared_ptr<services::PythonSupervisorHandle> supervisor,
            const ServerJobKey& jobs);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    Runtime& runtime;
    Config config;
    db::Pool pool;
    Clock clock;
    // Services on this machine (the Python back end): never through a proxy.
    std::shared_ptr<http::HttpClient> loopback_client;
    // Settings read afresh at each use (the AI provider's); tests put a
    // MapEnvironment here before sending requests.
    std::shared_ptr<const Environment> environment;
    std::shared_ptr<services::PythonSupervisorHandle> supervisor;
    // The machine's drives and the time-limited queries of network mounts.
    std::shared_ptr<platform::Volumes> volumes;
    // The free space every file a request writes to the data directory (or
    // the upload folder) leaves: spool files, uploads, imports, e-books,
    // restore packages.
    std::shared_ptr<DiskFloor> disk_floor;
    // The one start of work that nobody awaits (core/detached_work.hpp):
    // the runtime's.
    DetachedWork& detached_work;
    // Every fetch of an address that users or stored records name.
    Holder<services::fetch::FetchGuard> fetch_guard{services::fetch::build_fetch_guard(runtime, config)};
    // Request limits by key, which every area applies to its own routes.
    Holder<services::RateLimiter> rate_limiter{services::build_rate_limiter(clock)};
    // What every area that writes notes or reads users shares: each note's
    // writes in turn, the caches of users and sign-in sessions, and the
    // co-editing rooms that saved notes are pushed to. They outlive the
    // area holders, whose background work uses them.
    Holder<services::NotesState> notes{services::build_notes_state()};
    // The batch operations whose run goes on now, which a resume leaves
    // alone: the notes' batches and the collection box's enter them.
    Holder<services::BatchState> batch{services::build_batch_state()};
    Holder<services::AccountsState> accounts;  // built with the session touch writer (its job, the pool)
    Holder<services::CollabHub> collab_hub{services::build_collab_hub()};
};

}  // namespace pagelark
