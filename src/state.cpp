/*
 * Builds the process-wide state at start-up and hands out its Process part. build_app_state
 * creates the AppState in shared ownership; its Process base is constructed first, then the area
 * holders, so a holder's builder may already use the configuration, clock and pool.
 */
#include "state.hpp"

#include <stdexcept>

#include "config.hpp"
#include "core/detached_work.hpp"
#include "core/disk_floor.hpp"
#include "http/body_settings.hpp"
#include "http/client.hpp"
#include "path_settings.hpp"
#include "platform/volumes.hpp"

namespace pagelark {

namespace {

std::shared_ptr<http::HttpClient> make_loopback_client(Runtime& rt) {
    try {
        return std::make_shared<http::HttpClient>(rt, http::loopback_client_options());
    } catch (const std::exception& e) {
        // Names the part that failed, as the caught message alone would not say which client
        // start-up stopped on.
        throw std::runtime_error(std::string("loopback HTTP client: ") + e.what());
    }
}

std::shared_ptr<DiskFloor> make_disk_floor(const Config& config) {
    DiskFloor::Options o;
    o.roots.push_back({config.paths->data_dir, "the data directory"});
    o.roots.push_back({config.paths->upload_dir, "the upload folder"});
    // The settings are in MiB and the options in bytes: 512 << 20 is 536870912.
    o.floor = config.bodies->http_body_spool_free_mb << 20;
    if (config.bodies->data_dir_test_volume_mb) o.test_volume = *config.bodies->data_dir_test_volume_mb << 20;
    return std::make_shared<DiskFloor>(std::move(o));
}

}  // namespace

// The disk floor reads the member `config`, since the parameter `c` has been moved from by then.
Process::Process(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup,
                 const ServerJobKey& jobs)
    : runtime(rt),
      config(std::move(c)),
      pool(std::move(p)),
      loopback_client(make_loopback_client(rt)),
      environment(std::make_shared<ProcessEnvironment>()),
      supervisor(std::move(sup)),
      volumes(std::make_shared<platform::Volumes>()),
      disk_floor(make_disk_floor(config)),
      detached_work(rt.detached_work()),
      accounts{services::build_accounts_state(clock, rt, pool, jobs)} {}

Process::~Process() = default;

// categories is declared last in AppState, so its builder receives `*this` with the other holders
// already built.
AppState::AppState(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup,
                   const ServerJobKey& jobs)
    : Process(rt, std::move(p), std::move(c), std::move(sup), jobs),
      categories{services::build_categories_state(*this, jobs)} {}

AppState::~AppState() = default;

Process& process_of(AppState& state) noexcept { return state; }
const Process& process_of(const AppState& state) noexcept { return state; }
std::shared_ptr<Process> shared_process(const std::shared_ptr<AppState>& state) noexcept {
    // The aliasing constructor points at the Process part but shares the AppState's count, so
    // holding it keeps the whole state alive.
    return std::shared_ptr<Process>(state, state.get());
}

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor,
                                          const ServerJobKey& jobs) {
    return std::make_shared<AppState>(rt, std::move(pool), std::move(config), std::move(supervisor), jobs);
}

}  // namespace pagelark
