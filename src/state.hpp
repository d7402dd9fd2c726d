#pragma once
// AppState: the one process-wide state, built once at start-up and shared by
// reference with every handler, middleware and background task.
#include <memory>

#include "process.hpp"
#include "state_holders.hpp"

namespace pagelark {

// The process's parts (process.hpp), then one holder per area. Code that
// needs no area's holder takes the Process.
struct AppState : Process {
    AppState(Runtime& rt, db::Pool pool, Config config, std::shared_ptr<services::PythonSupervisorHandle> supervisor,
             const ServerJobKey& jobs);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // One holder per area, built by that area (state_holders.hpp) in this
    // order when AppState is, before any request or background task runs;
    // destroyed in reverse order, so the background work at the end goes
    // before what it uses.
    Holder<services::AdminState> admin{services::build_admin_state(config)};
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
    Holder<services::CategoriesState> categories;  // built with the owed sync marks finisher's job
};

// `jobs`: the key made at start-up (core/server_job.hpp).
std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor,
                                          const ServerJobKey& jobs);

}  // namespace pagelark
