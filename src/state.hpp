#pragma once
// AppState: the one process-wide state, built once at start-up and shared by
// reference with every handler, middleware and background task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config.hpp"
#include "core/clock.hpp"
#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/sharded_map.hpp"
#include "core/task_queue.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"

// Each area's state is declared here only by name: a file that uses one
// includes that area's header, so a change there rebuilds that area alone.
namespace pagelark::http { class HttpClient; }
namespace pagelark::platform { class Volumes; }
namespace pagelark::services {
class PerfSampleBuffer;
class RateLimiter;
class LoginAttemptLimiter;
class MaintenanceGate;
struct AdminAccessState;
class TotpReplayGuard;
class CollabHub;
class SignedInChannels;
class PythonSupervisorHandle;
struct VideoSite;
class CategoryConfigForms;
}  // namespace pagelark::services
namespace pagelark::services::admin { class StorageWalk; }
namespace pagelark::services::fetch { class FetchGuard; }
namespace pagelark::services::literature { struct LiteratureState; }
namespace pagelark::services::web_capture { struct WebCaptureState; }
namespace pagelark::services::server_backup { struct BackupJobRegistry; class CoverageCache; }
namespace pagelark::services::ai { class StreamTasks; }
namespace pagelark::services::habits { class ZoneDb; }
namespace pagelark::services::feedback { class FeedbackBoard; }
namespace pagelark::services::plugins { class PluginCaches; }
namespace pagelark::services::bookstore { struct BookstoreEngine; }
namespace pagelark::services::calendar { struct CalendarState; }
namespace pagelark::services::reading { class EbookGates; }

namespace pagelark {

struct AppState {
    using Steady = std::chrono::steady_clock;

    AppState(Runtime& rt, db::Pool pool, Config config,
             std::shared_ptr<services::PythonSupervisorHandle> supervisor);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    Runtime& runtime;
    Config config;
    db::Pool pool;
    Clock clock;

private:
    // Owns the area states below; declared before them so they bind to it,
    // and destroyed after every other member.
    struct Areas;
    std::unique_ptr<Areas> areas_;

public:
    services::PerfSampleBuffer& perf_samples;
    services::RateLimiter& rate_limiter;
    services::LoginAttemptLimiter& login_attempts;
    services::MaintenanceGate& maintenance;
    services::AdminAccessState& admin_access;
    services::admin::StorageWalk& storage_walk;
    services::CollabHub& collab_hub;
    // The open channels of each sign-in, which the revoking routes end.
    services::SignedInChannels& signed_in_channels;
    // Services on this machine (the Python back end): never through a proxy.
    std::shared_ptr<http::HttpClient> loopback_client;
    services::TotpReplayGuard& totp_replay;
    // Every fetch of an address that users or stored records name.
    services::fetch::FetchGuard& fetch_guard;
    // The literature look-up's cache of answers and upstream failures.
    services::literature::LiteratureState& literature;
    // Link-card and site-icon caches, the icon search slots.
    services::web_capture::WebCaptureState& web_capture;
    // Settings read afresh at each use (the AI provider's); tests put a
    // MapEnvironment here before sending requests.
    std::shared_ptr<const Environment> environment;

    ShardedMap<std::int64_t, std::pair<Steady::time_point, db::UserRow>> user_cache;
    ShardedMap<std::string, std::pair<Steady::time_point, std::int64_t>> session_cache;
    ShardedMap<std::string, Steady::time_point> session_touches;
    // Character counts of version-backup texts by row id (rows never change
    // once written), so the backup list need not read the texts again.
    ShardedMap<std::int64_t, std::int64_t> backup_content_sizes;
    // Category configurations stored in another form than the answer's.
    std::shared_ptr<services::CategoryConfigForms> category_configs;

    std::shared_mutex demo_user_mutex;
    std::pair<Steady::time_point, std::optional<std::int64_t>> demo_user;

    std::shared_ptr<services::PythonSupervisorHandle> supervisor;
    // Time-zone names and rules of the system tzdata (habit dates).
    std::shared_ptr<services::habits::ZoneDb> habit_zones;
    // The feedback board's settings, release-notes index and push gates.
    std::shared_ptr<services::feedback::FeedbackBoard> feedback_board;
    // The plug-in registry and the installer digests.
    std::shared_ptr<services::plugins::PluginCaches> plugin_caches;
    // Book-source pacing table and fetch limits.
    std::shared_ptr<services::bookstore::BookstoreEngine> bookstore;
    // Uploads parsed at once, one of them per user (the others wait with
    // their bodies on disk), and the staging tokens being applied.
    KeyedSlotGate import_parses{2, 1};
    KeyedGate import_tokens;
    // Server backup jobs: one at a time in the whole process.
    services::server_backup::BackupJobRegistry& backup_jobs;
    // Background enrichment of collected notes (covers, video cards).
    TaskQueue enrichment_tasks{runtime, 4, 1000};
    // Backup package jobs (writing, reading, rehearsing, restoring) at once.
    SlotGate backup_package_jobs{2};
    // Full exports being built or sent: one per user, two in all.
    KeyedSlotGate full_exports{2, 1};
    // The backup console's last coverage report.
    services::server_backup::CoverageCache& backup_coverage;
    // Unix second from which the next upload-session start sweeps stale sessions.
    std::atomic<std::int64_t> upload_sweep_due{0};
    // The video site's hosts (tests point them at loopback fakes).
    services::VideoSite& video_site;
    // The AI answer streams being sent (their slots, and the drain at shutdown).
    services::ai::StreamTasks& ai_streams;
    // The machine's drives and the time-limited queries of network mounts.
    std::shared_ptr<platform::Volumes> volumes;
    // The calendar's caches of forecasts, place searches, feeds and holidays.
    std::unique_ptr<services::calendar::CalendarState> calendar;
    // The e-book store's turns: uploads at once, and one holder of a user's
    // stored file (upload, removal, restore) at a time.
    std::unique_ptr<services::reading::EbookGates> ebook_gates;
};

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor);

}  // namespace pagelark
