/*
 * Builds the reading test app once, on first use, with a temporary data directory that is removed
 * at exit, and offers helpers for its users, raw-body requests and notes.
 */
#include "support/reading_app.hpp"

#include <unistd.h>

#include "path_settings.hpp"
#include "routers/reading.hpp"
#include "routers/reading_ebooks.hpp"
#include "secret_settings.hpp"

namespace pagelark::test {

ReadingApp& reading_app() {
    static ReadingApp* app = [] {
        auto* a = new ReadingApp;
        a->data_dir = std::filesystem::temp_directory_path() / ("reading-data-" + std::to_string(::getpid()));
        // The pid keeps concurrent test processes apart, but pids recur, so leftovers under the
        // same name are cleared first.
        std::filesystem::remove_all(a->data_dir);
        std::filesystem::create_directories(a->data_dir);
        Config config;
        config.secret->secret_key = "reading-test-secret";
        config.paths->data_dir = a->data_dir;
        // Only the TestApp part is assigned, so data_dir, set above, keeps its value.
        static_cast<TestApp&>(*a) =
            build_test_app(std::move(config), {routers::reading_router, routers::reading_ebooks_router});
        // atexit takes a plain function, so the lambda captures nothing and finds the path through
        // reading_app(), whose object is never deleted.
        std::atexit([] { std::filesystem::remove_all(reading_app().data_dir); });
        return a;
    }();
    return *app;
}

ReadingApp::User ReadingApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

TestResponse ReadingApp::send_body(const std::string& method, const std::string& target, const User& as,
                                   std::string body, std::string content_type) {
    TestRequest req(method, target);
    req.body(std::move(body), std::move(content_type));
    return send(std::move(req), as);
}

std::int64_t reading_note(std::int64_t user_id, std::string title, std::optional<std::string> properties) {
    return test_db().insert_note({.user_id = user_id, .title = std::move(title), .properties = std::move(properties)});
}

}  // namespace pagelark::test
