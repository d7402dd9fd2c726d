#pragma once
// AppState: the one process-wide state, built once at start-up and shared by
// reference with every handler, middleware and background task.
#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "process_settings.hpp"
#include "state_holders.hpp"

namespace pagelark { class Environment; }
namespace pagelark::http { class HttpClient; }
namespace pagelark::platform { class Volumes; }
namespace pagelark::services { class PythonSupervisorHandle; }

namespace pagelark {

struct AppState {
    using Steady = std::chrono::steady_clock;

    AppState(Runtime& rt, db::Pool pool, Config config,
             std::shared_ptr<services::PythonSupervisorHandle> supervisor);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // The whole process's.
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
    // Every fetch of an address that users or stored records name.
    Holder<services::fetch::FetchGuard> fetch_guard{services::fetch::build_fetch_guard(runtime, config)};
    // Request limits by key, which every area applies to its own routes.
    Holder<services::RateLimiter> rate_limiter{services::build_rate_limiter(clock)};
    // Each note's writes in turn; before the areas whose background work writes notes.
    Holder<services::NotesState> notes{services::build_notes_state()};

    // One holder per area, built by that area (state_holders.hpp) in this
    // order when AppState is, before any request or background task runs;
    // destroyed in reverse order, so the background work at the end goes
    // before what it uses.
    Holder<services::AccountsState> accounts{services::build_accounts_state(clock)};
    Holder<services::AdminState> admin{services::build_admin_state(config)};
    Holder<services::CollabHub> collab_hub{services::build_collab_hub()};
    Holder<services::literature::LiteratureState> literature{services::literature::build_literature_state()};
    // Link-card and site-icon caches, the icon search slots.
    Holder<services::web_capture::WebCaptureState> web_capture{services::web_capture::build_web_capture_state(clock)};
    Holder<services::BackupState> backup{services::build_backup_state(config)};
    Holder<services::server_backup::ServerBackupState> server_backup{
        services::server_backup::build_server_backup_state()};
    // The video site's hosts (tests point them at loopback fakes).
    Holder<services::VideoSite> video_site{services::build_video_site()};
    // Time-zone names and rules of the system tzdata (habit dates).
    Holder<services::habits::ZoneDb> habit_zones{services::habits::build_zone_db()};
    // The feedback board's settings, release-notes index and push gates.
    Holder<services::feedback::FeedbackBoard> feedback_board{services::feedback::build_feedback_board()};
    // The plug-in registry and the installer digests.
    Holder<services::plugins::PluginCaches> plugin_caches{services::plugins::build_plugin_caches()};
    // Book-source pacing table and fetch limits.
    Holder<services::bookstore::BookstoreEngine> bookstore{services::bookstore::build_bookstore_engine()};
    Holder<services::imports::ImportsState> imports{services::imports::build_imports_state()};
    Holder<services::VersionBackupsState> version_backups{services::build_version_backups_state()};
    Holder<services::UploadsState> uploads{services::build_uploads_state()};
    Holder<services::full_export::FullExportState> full_export{services::full_export::build_full_export_state()};
    // The calendar's caches of forecasts, place searches, feeds and holidays.
    Holder<services::calendar::CalendarState> calendar{services::calendar::build_calendar_state()};
    // The e-book store's turns: uploads at once, and one holder of a user's
    // stored file (upload, removal, restore) at a time.
    Holder<services::reading::EbookGates> ebook_gates{services::reading::build_ebook_gates()};
    // The AI answer streams being sent (their slots, and the drain at shutdown).
    Holder<services::ai::StreamTasks> ai_streams{services::ai::build_stream_tasks()};
    Holder<services::CategoriesState> categories{services::build_categories_state(runtime)};
};

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor);

}  // namespace pagelark
