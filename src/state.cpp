#include "state.hpp"

#include <stdexcept>

#include "config.hpp"
#include "http/client.hpp"
#include "platform/volumes.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/admin/admin_state.hpp"
#include "services/ai/ai_stream.hpp"
#include "services/backup/backup_state.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/calendar/calendar_state.hpp"
#include "services/categories/categories_state.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/fetch/guard.hpp"
#include "services/full_export/full_export_state.hpp"
#include "services/habits/zones.hpp"
#include "services/imports/imports_state.hpp"
#include "services/literature/cache.hpp"
#include "services/notes/notes_state.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "services/uploads/uploads_state.hpp"
#include "services/version_backups/version_backups_state.hpp"
#include "services/video_site/video_site.hpp"
#include "services/web_capture/caches.hpp"

namespace pagelark {

namespace {

std::shared_ptr<http::HttpClient> make_loopback_client(Runtime& rt) {
    try {
        return std::make_shared<http::HttpClient>(rt, http::loopback_client_options());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("loopback HTTP client: ") + e.what());
    }
}

}  // namespace

AppState::AppState(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup)
    : runtime(rt),
      config(std::move(c)),
      pool(std::move(p)),
      loopback_client(make_loopback_client(rt)),
      environment(std::make_shared<ProcessEnvironment>()),
      supervisor(std::move(sup)),
      volumes(std::make_shared<platform::Volumes>()),
      fetch_guard(std::make_unique<services::fetch::FetchGuard>(rt, services::fetch::guard_options(*config.fetch))),
      rate_limiter(std::make_unique<services::RateLimiter>(clock)),
      notes(std::make_unique<services::NotesState>()),
      accounts(std::make_unique<services::AccountsState>(clock)),
      admin(std::make_unique<services::AdminState>(config)),
      collab_hub(std::make_unique<services::CollabHub>()),
      literature(std::make_unique<services::literature::LiteratureState>()),
      web_capture(std::make_unique<services::web_capture::WebCaptureState>(clock)),
      backup(std::make_unique<services::BackupState>(config.data_dir)),
      server_backup(std::make_unique<services::server_backup::ServerBackupState>()),
      video_site(std::make_unique<services::VideoSite>(services::default_video_site())),
      habit_zones(std::make_unique<services::habits::ZoneDb>()),
      feedback_board(std::make_unique<services::feedback::FeedbackBoard>()),
      plugin_caches(std::make_unique<services::plugins::PluginCaches>()),
      bookstore(std::make_unique<services::bookstore::BookstoreEngine>()),
      imports(std::make_unique<services::imports::ImportsState>()),
      version_backups(std::make_unique<services::VersionBackupsState>()),
      uploads(std::make_unique<services::UploadsState>()),
      full_export(std::make_unique<services::full_export::FullExportState>()),
      calendar(std::make_unique<services::calendar::CalendarState>()),
      ebook_gates(std::make_unique<services::reading::EbookGates>()),
      ai_streams(std::make_unique<services::ai::StreamTasks>()),
      categories(std::make_unique<services::CategoriesState>(rt)) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor) {
    return std::make_shared<AppState>(rt, std::move(pool), std::move(config), std::move(supervisor));
}

}  // namespace pagelark
