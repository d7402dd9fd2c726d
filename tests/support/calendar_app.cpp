/*
 * Builds one calendar test application per process, on first use, and hands the same one to every
 * later caller. The fake site starts before the routes are built because its port goes into the
 * weather, geocoding and feed settings. Tests then swap the site's handler through serve(), under
 * the mutex that the site's threads take to read it, and check stored data with direct SQL.
 */
#include "support/calendar_app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "path_settings.hpp"
#include "routers/calendar.hpp"
#include "secret_settings.hpp"
#include "services/calendar/calendar_settings.hpp"
#include "services/fetch/fetch_settings.hpp"

namespace pagelark::test {

CalendarApp& calendar_app() {
    static CalendarApp* app = [] {
        auto* a = new CalendarApp;
        a->site = std::make_unique<FakeHttpServer>([a](const FakeRequest& req) {
            FakeHttpServer::Handler h;
            {
                // Copied under the lock and called outside it, so a handler that blocks does not
                // hold up serve() or other connections.
                std::lock_guard lock(a->mu_);
                h = a->handler_;
            }
            return h ? h(req) : FakeHttpServer::reply(404, "none", "text/plain");
        });
        a->repo_root = std::filesystem::temp_directory_path() / ("pagelark-calendar-" + std::to_string(::getpid()));
        std::filesystem::create_directories(a->repo_root / "backend" / "app" / "data" / "holidays");
        std::atexit([] { std::filesystem::remove_all(calendar_app().repo_root); });
        Config config;
        config.secret->secret_key = "calendar-test-secret";
        config.paths->repo_root = a->repo_root;
        config.calendar->calendar_weather_url = "http://127.0.0.1:" + std::to_string(a->site->port());
        config.calendar->calendar_geocode_url = config.calendar->calendar_weather_url + "/geo/";
        config.fetch->fetch_guard_test_hosts.push_back({"feed.test", "127.0.0.1", a->site->port()});
        // Assigns only the TestApp base, which leaves the site, repo_root and handler set up above
        // in place.
        static_cast<TestApp&>(*a) = build_test_app(std::move(config), {routers::calendar_router});
        return a;
    }();
    return *app;
}

void CalendarApp::serve(FakeHttpServer::Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

CalendarApp::User CalendarApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

// No row gives nullopt, while a row whose data is NULL gives the text "NULL", so a test can tell
// the two apart.
std::optional<std::string> CalendarApp::stored_document(std::int64_t user_id) {
    auto row = test_db().run(test_db().pool().fetch_optional<std::optional<std::string>>(
        "SELECT data FROM user_data WHERE user_id = ? AND `key` = 'calendar'", user_id));
    if (!row) return std::nullopt;
    return row->value_or("NULL");
}

void CalendarApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

void CalendarApp::write_holidays(int year, std::optional<std::string> text) {
    auto path = repo_root / "backend" / "app" / "data" / "holidays" / (std::to_string(year) + ".json");
    if (!text) {
        std::filesystem::remove(path);
        return;
    }
    std::ofstream(path, std::ios::binary) << *text;
}

}  // namespace pagelark::test
