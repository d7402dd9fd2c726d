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

// Each area's state is one holder, declared here only by name: a file that
// uses it includes that area's header, so a change there rebuilds that area
// alone.
namespace pagelark { class Environment; }
namespace pagelark::http { class HttpClient; }
namespace pagelark::platform { class Volumes; }
namespace pagelark::services {
class RateLimiter;
class PythonSupervisorHandle;
struct AccountsState;
struct AdminState;
struct BackupState;
struct CategoriesState;
struct NotesState;
class CollabHub;
struct UploadsState;
struct VersionBackupsState;
struct VideoSite;
}  // namespace pagelark::services
namespace pagelark::services::ai { class StreamTasks; }
namespace pagelark::services::bookstore { struct BookstoreEngine; }
namespace pagelark::services::calendar { struct CalendarState; }
namespace pagelark::services::feedback { class FeedbackBoard; }
namespace pagelark::services::fetch { class FetchGuard; }
namespace pagelark::services::full_export { struct FullExportState; }
namespace pagelark::services::habits { class ZoneDb; }
namespace pagelark::services::imports { struct ImportsState; }
namespace pagelark::services::literature { struct LiteratureState; }
namespace pagelark::services::plugins { class PluginCaches; }
namespace pagelark::services::reading { class EbookGates; }
namespace pagelark::services::server_backup { struct ServerBackupState; }
namespace pagelark::services::web_capture { struct WebCaptureState; }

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
    std::unique_ptr<services::fetch::FetchGuard> fetch_guard;
    // Request limits by key, which every area applies to its own routes.
    std::unique_ptr<services::RateLimiter> rate_limiter;
    // Each note's writes in turn; before the areas whose background work writes notes.
    std::unique_ptr<services::NotesState> notes;

    // One holder per area, built by that area; destroyed in reverse order,
    // so the background work at the end goes before what it uses.
    std::unique_ptr<services::AccountsState> accounts;
    std::unique_ptr<services::AdminState> admin;
    std::unique_ptr<services::CollabHub> collab_hub;
    std::unique_ptr<services::literature::LiteratureState> literature;
    // Link-card and site-icon caches, the icon search slots.
    std::unique_ptr<services::web_capture::WebCaptureState> web_capture;
    std::unique_ptr<services::BackupState> backup;
    std::unique_ptr<services::server_backup::ServerBackupState> server_backup;
    // The video site's hosts (tests point them at loopback fakes).
    std::unique_ptr<services::VideoSite> video_site;
    // Time-zone names and rules of the system tzdata (habit dates).
    std::unique_ptr<services::habits::ZoneDb> habit_zones;
    // The feedback board's settings, release-notes index and push gates.
    std::unique_ptr<services::feedback::FeedbackBoard> feedback_board;
    // The plug-in registry and the installer digests.
    std::unique_ptr<services::plugins::PluginCaches> plugin_caches;
    // Book-source pacing table and fetch limits.
    std::unique_ptr<services::bookstore::BookstoreEngine> bookstore;
    std::unique_ptr<services::imports::ImportsState> imports;
    std::unique_ptr<services::VersionBackupsState> version_backups;
    std::unique_ptr<services::UploadsState> uploads;
    std::unique_ptr<services::full_export::FullExportState> full_export;
    // The calendar's caches of forecasts, place searches, feeds and holidays.
    std::unique_ptr<services::calendar::CalendarState> calendar;
    // The e-book store's turns: uploads at once, and one holder of a user's
    // stored file (upload, removal, restore) at a time.
    std::unique_ptr<services::reading::EbookGates> ebook_gates;
    // The AI answer streams being sent (their slots, and the drain at shutdown).
    std::unique_ptr<services::ai::StreamTasks> ai_streams;
    std::unique_ptr<services::CategoriesState> categories;
};

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor);

}  // namespace pagelark
