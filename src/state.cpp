#include "state.hpp"

#include "services/bookstore/fetcher.hpp"

#include "services/accounts/crypto.hpp"
#include "services/calendar/calendar_state.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_persist.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/habits/zones.hpp"
#include "services/plugins/plugin_registry.hpp"

namespace pagelark {

namespace {

std::string admin_instance(const Config& config) {
    if (config.admin_access_instance) return *config.admin_access_instance;
    return services::random_hex(8);
}

}  // namespace

AppState::AppState(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup)
    : runtime(rt),
      config(std::move(c)),
      pool(std::move(p)),
      perf_samples(config.perf_samples_max),
      rate_limiter(clock),
      login_attempts(clock),
      maintenance(config.data_dir),
      admin_access{admin_instance(config), {}},
      collab_hub_storage(std::make_unique<services::CollabHub>()),
      collab_hub(*collab_hub_storage),
      loopback_client(std::make_shared<http::HttpClient>(rt, http::loopback_client_options())),
      fetch_guard(rt, services::fetch::FetchGuardOptions{.test_hosts = config.fetch_guard_test_hosts,
                                                         .proxy_url = config.fetch_proxy_url}),
      web_capture(clock),
      environment(std::make_shared<ProcessEnvironment>()),
      demo_user{Steady::now() - std::chrono::seconds(60), std::nullopt},
      supervisor(std::move(sup)),
      habit_zones(std::make_shared<services::habits::ZoneDb>()),
      feedback_board(std::make_shared<services::feedback::FeedbackBoard>()),
      plugin_caches(std::make_shared<services::plugins::PluginCaches>()),
      bookstore(std::make_shared<services::bookstore::BookstoreEngine>()),
      volumes(std::make_shared<platform::Volumes>()),
      calendar(std::make_unique<services::calendar::CalendarState>()) {
    services::install_collab_persist(*this);
}

AppState::~AppState() = default;

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor) {
    return std::make_shared<AppState>(rt, std::move(pool), std::move(config), std::move(supervisor));
}

}  // namespace pagelark
