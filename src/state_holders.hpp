#pragma once
// Each area's holder in AppState, by name, with the area's own builder of it
// (in services/<area>/<area>_holder.cpp). AppState's files need none of the
// areas' headers, and an area changes how its holder is made in its own
// files. The builders take only what AppState hands them, named on the
// member's line in state.hpp.
#include "holder.hpp"

namespace pagelark {
class Clock;
class ServerJobKey;
struct AppState;
struct Config;
}  // namespace pagelark

namespace pagelark::services {
struct AdminState;
struct BackupState;
struct CategoriesState;
struct UploadsState;
struct VersionBackupsState;
struct VideoSite;
Built<AdminState> build_admin_state(const Config& config);
Built<BackupState> build_backup_state(const Config& config);
// `state`: held by the owed sync marks finisher, which runs only once it is built.
Built<CategoriesState> build_categories_state(AppState& state, const ServerJobKey& jobs);
Built<UploadsState> build_uploads_state();
Built<VersionBackupsState> build_version_backups_state();
Built<VideoSite> build_video_site();
}  // namespace pagelark::services
namespace pagelark::services::ai {
class StreamTasks;
Built<StreamTasks> build_stream_tasks();
}  // namespace pagelark::services::ai
namespace pagelark::services::bookstore {
struct BookstoreEngine;
Built<BookstoreEngine> build_bookstore_engine();
}  // namespace pagelark::services::bookstore
namespace pagelark::services::calendar {
struct CalendarState;
Built<CalendarState> build_calendar_state();
}  // namespace pagelark::services::calendar
namespace pagelark::services::feedback {
class FeedbackBoard;
Built<FeedbackBoard> build_feedback_board();
}  // namespace pagelark::services::feedback
namespace pagelark::services::full_export {
struct FullExportState;
Built<FullExportState> build_full_export_state();
}  // namespace pagelark::services::full_export
namespace pagelark::services::habits {
class ZoneDb;
Built<ZoneDb> build_zone_db();
}  // namespace pagelark::services::habits
namespace pagelark::services::imports {
struct ImportsState;
Built<ImportsState> build_imports_state();
}  // namespace pagelark::services::imports
namespace pagelark::services::literature {
struct LiteratureState;
Built<LiteratureState> build_literature_state();
}  // namespace pagelark::services::literature
namespace pagelark::services::plugins {
class PluginCaches;
Built<PluginCaches> build_plugin_caches();
}  // namespace pagelark::services::plugins
namespace pagelark::services::reading {
class EbookGates;
Built<EbookGates> build_ebook_gates();
}  // namespace pagelark::services::reading
namespace pagelark::services::server_backup {
struct ServerBackupState;
Built<ServerBackupState> build_server_backup_state();
}  // namespace pagelark::services::server_backup
namespace pagelark::services::web_capture {
struct WebCaptureState;
Built<WebCaptureState> build_web_capture_state(const Clock& clock);
}  // namespace pagelark::services::web_capture
