#include "state.hpp"

#include <stdexcept>

#include "http/client.hpp"
#include "platform/volumes.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/totp.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_perf.hpp"
#include "services/ai/ai_stream.hpp"
#include "services/backup/maintenance.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/fetch/guard.hpp"
#include "services/health/perf_metrics.hpp"
#include "services/literature/cache.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/server_backup/coverage_cache.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/video_site/video_site.hpp"
#include "services/web_capture/caches.hpp"

#include "services/accounts/crypto.hpp"
#include "services/calendar/calendar_state.hpp"
#include "services/categories/categories.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/habits/zones.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "services/reading/ebook_store.hpp"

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

struct AppState::Areas {
    Areas(Runtime& rt, const Config& config, Clock& clock)
        : perf_samples(*config.health),
          rate_limiter(clock),
          login_attempts(clock),
          maintenance(config.data_dir),
          admin_access{services::admin_access_instance(*config.admin), {}},
          fetch_guard(rt, services::fetch::guard_options(*config.fetch)),
          web_capture(clock) {}

    services::PerfSampleBuffer perf_samples;
    services::RateLimiter rate_limiter;
    services::LoginAttemptLimiter login_attempts;
    services::MaintenanceGate maintenance;
    services::AdminAccessState admin_access;
    services::admin::StorageWalk storage_walk;
    services::CollabHub collab_hub;
    services::SignedInChannels signed_in_channels;
    services::TotpReplayGuard totp_replay;
    services::fetch::FetchGuard fetch_guard;
    services::literature::LiteratureState literature;
    services::web_capture::WebCaptureState web_capture;
    services::server_backup::BackupJobRegistry backup_jobs;
    services::server_backup::CoverageCache backup_coverage;
    services::VideoSite video_site = services::default_video_site();
    services::ai::StreamTasks ai_streams;
};

AppState::AppState(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup)
    : runtime(rt),
      config(std::move(c)),
      pool(std::move(p)),
      areas_(std::make_unique<Areas>(rt, config, clock)),
      perf_samples(areas_->perf_samples),
      rate_limiter(areas_->rate_limiter),
      login_attempts(areas_->login_attempts),
      maintenance(areas_->maintenance),
      admin_access(areas_->admin_access),
      storage_walk(areas_->storage_walk),
      collab_hub(areas_->collab_hub),
      signed_in_channels(areas_->signed_in_channels),
      loopback_client(make_loopback_client(rt)),
      totp_replay(areas_->totp_replay),
      fetch_guard(areas_->fetch_guard),
      literature(areas_->literature),
      web_capture(areas_->web_capture),
      environment(std::make_shared<ProcessEnvironment>()),
      category_configs(std::make_shared<services::CategoryConfigForms>()),
      demo_user{Steady::now() - std::chrono::seconds(60), std::nullopt},
      supervisor(std::move(sup)),
      habit_zones(std::make_shared<services::habits::ZoneDb>()),
      feedback_board(std::make_shared<services::feedback::FeedbackBoard>()),
      plugin_caches(std::make_shared<services::plugins::PluginCaches>()),
      bookstore(std::make_shared<services::bookstore::BookstoreEngine>()),
      backup_jobs(areas_->backup_jobs),
      backup_coverage(areas_->backup_coverage),
      video_site(areas_->video_site),
      ai_streams(areas_->ai_streams),
      volumes(std::make_shared<platform::Volumes>()),
      calendar(std::make_unique<services::calendar::CalendarState>()),
      ebook_gates(std::make_unique<services::reading::EbookGates>()) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor) {
    return std::make_shared<AppState>(rt, std::move(pool), std::move(config), std::move(supervisor));
}

}  // namespace pagelark
