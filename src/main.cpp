// Start-up, serving and graceful shutdown of the Pagelark server.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app.hpp"
#include "config.hpp"
#include "core/detached_work.hpp"
#include "core/log.hpp"
#include "core/partial_files.hpp"
#include "db/db_settings.hpp"
#include "db/pool.hpp"
#include "extractors/auth.hpp"
#include "http/answer_settings.hpp"
#include "http/body_settings.hpp"
#include "http/client.hpp"
#include "http/connection_bound.hpp"
#include "http/connection_settings.hpp"
#include "http/io_runtime.hpp"
#include "http/server.hpp"
#include "path_settings.hpp"
#include "platform/stop_signal.hpp"
#include "server_settings.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/session_touches.hpp"
#include "services/accounts/sign_in.hpp"
#include "services/ai/ai_stream.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/maintenance.hpp"
#include "services/backup/restore_assets.hpp"
#include "services/backup/user_backup_scheduler.hpp"
#include "services/categories/categories_state.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_settings.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/fetch/guard.hpp"
#include "services/health/monitor_alert.hpp"
#include "services/imports/import_preview.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/proxy/python_settings.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/uploads/upload_files.hpp"
#include "services/uploads/upload_sessions.hpp"
#include "services/user_backup/user_backup_restore.hpp"
#include "services/user_backup/user_backup_run.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "services/user_backup/webdav_client.hpp"
#include "state.hpp"
#include "static_files/site_settings.hpp"

#ifdef PAGELARK_JEMALLOC
// Read by jemalloc as it starts: background threads hand freed pages back to
// the system about a second after they were freed, also while the server is
// idle (without them pages are only given back on later allocations), and
// blocks of 1 MiB and more (bodies, large answers) go back when freed.
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:4,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:1048576";
#endif

namespace pagelark {
namespace {

constexpr const char* kImplementation = "C++";

[[noreturn]] void fatal(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "[FATAL] %s\n", text.c_str());
    std::fflush(stderr);
    // Runtime threads are still running: skip static destructors.
    std::_Exit(1);
}

bool index_ready(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "index.html", ec);
}

// The folders where this process writes partial files, claimed for its
// life; what a dead process left in them is swept first, unless another
// live server process shares the folder.
std::vector<partial_files::FolderClaim> sweep_partial_files(const Config& config) {
    namespace pf = partial_files;
    const auto& data = config.paths->data_dir;
    // Each claimed folder, the places it covers and what else is swept while
    // it is held alone. Left alone on purpose: received upload-session
    // chunks (resumable), a restore's staging folder once it holds the
    // originals its placement replaced, image temporaries among the stored
    // files and small state documents (swept by age where they are written).
    struct Folder {
        std::filesystem::path folder;
        std::vector<pf::Place> places;
        pf::Removed (*also)(const std::filesystem::path&) = nullptr;
        std::filesystem::path also_in;
    };
    const Folder folders[] = {
        {config.paths->spool_dir,
         {
             {config.paths->spool_dir, {}, ""},  // request bodies, package and export folders
             {services::imports::import_incoming_dir(data), {}, ".part"},
             {services::user_backup::restore_uploads_dir(data), {}, ".tmp"},
             {services::reading::ebooks_root(data), {"*"}, ".tmp"},
             {services::upload_sessions_root(data), {"*", "*", "parts"}, ".tmp"},
         },
         nullptr,
         {}},
        {services::staged_files_dir(config.paths->upload_dir),
         {{services::staged_files_dir(config.paths->upload_dir), {}, ".part"}},
         services::backup::sweep_unpacked_restore_staging,
         config.paths->upload_dir},
    };
    auto& log = log::root();
    std::vector<pf::FolderClaim> claims;
    pf::Removed removed;
    for (const auto& [folder, places, also, also_in] : folders) {
        try {
            claims.emplace_back(folder);
        } catch (const std::exception& e) {
            log.warn("partial files in {} are not swept: {}", folder.string(), e.what());
            continue;
        }
        auto& claim = claims.back();
        if (!claim.exclusive()) {
            log.info("partial files in {} are left: another server process uses it", folder.string());
            continue;
        }
        auto got = pf::sweep(places);
        if (also) {
            auto more = also(also_in);
            got.files += more.files;
            got.bytes += more.bytes;
        }
        removed.files += got.files;
        removed.bytes += got.bytes;
        if (!claim.share()) log.warn("partial files in {}: the folder lock was lost", folder.string());
    }
    if (removed.files > 0)
        log.info("removed {} partial files ({} bytes) left by an earlier run", removed.files, removed.bytes);
    return claims;
}

Task<std::vector<partial_files::FolderClaim>> claim_partial_files(Runtime& rt, const Config& config) {
    auto job = [&config] { return sweep_partial_files(config); };
    co_return co_await rt.blocking(std::move(job));
}

int run_server(http::IoRuntime& rt) {
    if (!log::install()) fatal("Unable to install global subscriber");
    auto& log = log::root();
    // Before the first descriptor of the database pool or a connection.
    const std::uint64_t open_files = http::raise_open_file_limit();

    auto loaded = load_config();
    if (auto* err = std::get_if<std::string>(&loaded)) fatal(*err);
    Config config = std::get<Config>(std::move(loaded));

    {
        std::error_code ec;
        std::filesystem::create_directories(config.paths->upload_dir, ec);
        if (ec) log.warn("failed to create upload dir {}: {}", config.paths->upload_dir.string(), ec.message());
    }

    log.info("Pagelark {} Backend starting...", kImplementation);
    log.info("  Repo root     : {}", config.paths->repo_root.string());
    log.info("  Data dir      : {}", config.paths->data_dir.string());
    log.info("  Upload dir    : {}", config.paths->upload_dir.string());
    log.info("  Frontend dist : {} (ready={})", config.site->frontend_dist_dir.string(),
             index_ready(config.site->frontend_dist_dir));
    log.info("  Website dir   : {} (ready={})", config.site->website_dir.string(),
             index_ready(config.site->website_dir));
    const auto connections = http::connection_limits(open_files, config.connections->http_max_connections,
                                                     config.connections->http_address_max_connections);
    if (config.connections->http_max_connections > open_files) {
        log.warn("HTTP_MAX_CONNECTIONS {} is above the file limit of {}; using {}",
                 config.connections->http_max_connections, open_files, connections.total);
    }
    log.info("  Connections   : at most {} open, {} of one client address (file limit {})", connections.total,
             connections.per_address, open_files);
    for (const auto& h : config.fetch->fetch_guard_test_hosts) {
        log.warn("FETCH_GUARD_TEST_HOSTS: guarded fetches of {} go to {}:{} unchecked (a test setting)", h.name, h.ip,
                 h.port);
    }
    if (const auto& volume = config.bodies->data_dir_test_volume_mb) {
        log.warn("DATA_DIR_TEST_VOLUME_MB: the free space of the data directory is taken as {} MiB less what it "
                 "holds, not read from its volume (a test setting)",
                 *volume);
    }

    std::shared_ptr<services::PythonSupervisorHandle> supervisor;
    auto decision = services::load_python_supervisor_config(config);
    if (auto* err = std::get_if<std::string>(&decision)) fatal(*err);
    if (auto* sc = std::get_if<services::PythonSupervisorConfig>(&decision)) {
        std::shared_ptr<http::HttpClient> client;
        try {
            client = services::build_supervisor_http_client(rt);
        } catch (const std::exception& e) {
            fatal(std::string("Python supervisor HTTP client: ") + e.what());
        }
        auto made = services::create_kill_on_close_job(*sc, client);
        if (auto* err = std::get_if<std::string>(&made)) fatal(*err);
        supervisor = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(made);
    }
    if (!config.python->python_fallback_url) {
        log.info("  Mode          : Standalone pure {} (no Python fallback)", kImplementation);
    } else if (supervisor) {
        log.info("  Mode          : Hybrid (supervised Python fallback -> {})", *config.python->python_fallback_url);
    } else {
        log.info("  Mode          : Hybrid (Python fallback -> {})", *config.python->python_fallback_url);
    }

    db::PoolOptions pool_options;
    pool_options.database_url = config.db->database_url;
    pool_options.ssl_mode = config.db->db_ssl_mode;
    pool_options.max_connections = config.db->db_max_connections;
    pool_options.owner_connections = config.db->db_user_max_connections == 0
                                         ? std::max(config.db->db_max_connections / 2, 1u)
                                         : std::min(config.db->db_user_max_connections, config.db->db_max_connections);
    pool_options.connect_wait_secs = config.db->db_connect_wait_secs;
    pool_options.lazy = config.db->db_lazy_boot;
    pool_options.connect_timeout = std::chrono::seconds(config.db->db_connect_timeout_secs);
    pool_options.read_timeout = std::chrono::seconds(config.db->db_read_timeout_secs);
    pool_options.write_timeout = std::chrono::seconds(config.db->db_write_timeout_secs);
    pool_options.reconnect_wait = std::chrono::seconds(config.db->db_reconnect_wait_secs);
    pool_options.idle_timeout = std::chrono::seconds(config.db->db_idle_timeout_secs);
    // The server's own jobs are named from this key alone, handed to what
    // makes them here and never to a request's path.
    const auto jobs = ServerJobKey::at_start_up();
    db::Pool pool;
    try {
        pool = sync_wait(db::open_mysql_pool(rt, pool_options, jobs));
    } catch (const std::exception& e) {
        fatal(e.what());
    }

    std::shared_ptr<AppState> state;
    try {
        state = build_app_state(rt, std::move(pool), config, supervisor, jobs);
    } catch (const std::exception& e) {
        fatal(std::string("failed to build the application state: ") + e.what());
    }
    services::clear_stale_restore_markers(state->backup->maintenance);
    // Marks for sync that category changes of an earlier run still owe.
    state->categories->owed_sync_marks.wake();
    // Before anything of this run can write a partial file.
    auto partial_file_claims = sync_wait(claim_partial_files(rt, state->config));

    state->collab_hub->timings.watch_period = std::chrono::seconds(config.collab->collab_watch_secs);
    services::spawn_collab_hub_sweeper(jobs, rt, *state->collab_hub);
    // Without ALERT_WEBHOOK_URL it only logs that alerts are off.
    services::spawn_monitor_alert_task(jobs, state);
    rt.detached_work().start(jobs.job("sign-in refusal and limiter lines"), OwnBound{"one loop, started here"},
                             services::run_limit_lines(*state));
    services::spawn_user_backup_scheduler(jobs, rt, [state] {
        const auto& allowed = state->config.user_backup->webdav_allowed_hosts;
        return services::user_backup::user_backup_scheduler_tick(
            *state, services::user_backup::webdav_remote_factory(*state->fetch_guard,
                                                                 services::fetch::FetchCaller::background(),
                                                                 services::fetch::InternalAllowance::parse(allowed)));
    });

    std::shared_ptr<const http::Router> router;
    try {
        router = build_router(state);
    } catch (const std::exception& e) {
        fatal(e.what());
    }

    const std::string address = config.server->host + ":" + std::to_string(config.server->port);
    http::ServerOptions server_options;
    server_options.max_connections = connections.total;
    server_options.address_max_connections = connections.per_address;
    server_options.owner_max_websockets = config.connections->http_user_max_websockets;
    server_options.anonymous.rate = config.connections->http_anonymous_rate;
    server_options.sign_in_holds = [state](const http::Request& req, std::int64_t user) {
        return extractors::token_holds(*state, req, user);
    };
    server_options.body_memory_budget = config.bodies->http_body_memory_mb << 20;
    server_options.body_user_memory = config.bodies->http_body_user_memory_mb << 20;
    server_options.body_anonymous_memory = config.bodies->http_body_anon_memory_mb << 20;
    server_options.body_address_memory = config.bodies->http_body_address_memory_kb << 10;
    server_options.body_spool_total = config.bodies->http_body_spool_mb << 20;
    server_options.body_user_spool = config.bodies->http_body_user_spool_mb << 20;
    server_options.body_spool_free_floor = config.bodies->http_body_spool_free_mb << 20;
    server_options.disk_floor = state->disk_floor;
    server_options.body_hold_turnover = std::chrono::seconds(config.bodies->http_body_hold_secs);
    server_options.trust_proxy_headers = config.server->trust_proxy_headers;
    server_options.trusted_proxies = config.server->trusted_proxies;
    server_options.body_min_rate = config.bodies->http_body_min_rate;
    server_options.body_rate_window = std::chrono::seconds(config.bodies->http_body_rate_window_secs);
    server_options.answer_min_rate = config.answers->large_answer_min_rate;
    server_options.answer_rate_window = std::chrono::seconds(config.answers->large_answer_rate_window_secs);
    http::Server server(rt, router, server_options);
    try {
        server.listen_blocking(address);
    } catch (const std::exception& e) {
        fatal("无法监听 " + address + ": " + e.what());
    }
    // The port bound, which PORT=0 leaves to the system.
    log.info("Pagelark {} Backend listening on http://{}:{}", kImplementation, config.server->host,
             server.local_port());

    if (supervisor) services::spawn_python_supervisor(jobs, rt, supervisor);

    // SIGTERM as Ctrl-C: a service manager's stop drains too.
    if (!platform::listen_for_stop())
        log.warn("stop signals are not caught: SIGINT and SIGTERM end the server at once");
    server.start();
    platform::wait_for_stop();
    log.info("Shutdown signal received, draining connections...");

    if (!server.shutdown_blocking(std::chrono::seconds(30))) {
        log.warn("drain did not finish within 30 s; closing the remaining connections");
    }
    // No request runs now: what their sign-ins owe login_sessions is written.
    sync_wait(services::settle_session_touches(rt, state->accounts->touches_owed, std::chrono::seconds(5)));
    // Answer streams whose client had gone: end them and let their ledger rows land.
    sync_wait(state->ai_streams->drain(rt, std::chrono::seconds(5)));
    services::server_backup::shutdown_backup_jobs(*state);
    // Logs its own warning when the 15 s pass.
    if (supervisor) sync_wait(services::shutdown_python_supervisor(rt, supervisor));
    return 0;
}

}  // namespace
}  // namespace pagelark

int main() {
    pagelark::db::library_init();
    pagelark::http::http_client_global_init();
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Blocking work (bcrypt, file walks, archives) may hold many threads at
    // once; MySQL calls run on the database pool's own threads.
    std::unique_ptr<pagelark::http::IoRuntime> rt;
    try {
        rt = std::make_unique<pagelark::http::IoRuntime>(cores, std::max(64u, cores * 4));
    } catch (const std::exception&) {
        std::fprintf(stderr, "Failed building the Runtime\n");
        return 101;
    }
    int status = pagelark::run_server(*rt);
    std::fflush(stdout);
    // Blocking jobs already running may finish; coroutines end where they stand.
    std::_Exit(status);
}
