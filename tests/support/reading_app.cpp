#include "support/reading_app.hpp"

#include <unistd.h>

#include "routers/reading.hpp"
#include "routers/reading_ebooks.hpp"
#include "services/accounts/access_token.hpp"

namespace pagelark::test {

ReadingApp& reading_app() {
    static ReadingApp* app = [] {
        auto* a = new ReadingApp;
        a->data_dir = std::filesystem::temp_directory_path() / ("reading-data-" + std::to_string(::getpid()));
        std::filesystem::remove_all(a->data_dir);
        std::filesystem::create_directories(a->data_dir);
        Config config;
        config.secret_key = "reading-test-secret";
        config.data_dir = a->data_dir;
        a->state = build_app_state(test_runtime(), test_db().pool(), std::move(config), nullptr);
        a->router.merge(routers::reading_router(a->state));
        a->router.merge(routers::ebooks_router(a->state));
        std::atexit([] { std::filesystem::remove_all(reading_app().data_dir); });
        return a;
    }();
    return *app;
}

ReadingApp::User ReadingApp::user(std::string_view prefix) {
    auto& db = test_db();
    User u;
    u.id = db.insert_user({.username = db.unique_name(prefix)});
    u.token = services::issue_access_token(state->config.secret_key, u.id, std::nullopt, "access", std::nullopt, 30, 0,
                                           services::unix_now_seconds());
    return u;
}

TestResponse ReadingApp::send(const std::string& method, const std::string& target, const User& as,
                              std::optional<std::string> json) {
    TestRequest req(method, target);
    req.header("authorization", "Bearer " + as.token);
    if (json) req.json(*json);
    return call(router, req.build());
}

TestResponse ReadingApp::send_body(const std::string& method, const std::string& target, const User& as,
                                   std::string body, std::string content_type) {
    TestRequest req(method, target);
    req.header("authorization", "Bearer " + as.token);
    req.body(std::move(body), std::move(content_type));
    return call(router, req.build());
}

std::int64_t reading_note(std::int64_t user_id, std::string title, std::optional<std::string> properties) {
    return test_db().insert_note({.user_id = user_id, .title = std::move(title), .properties = std::move(properties)});
}

}  // namespace pagelark::test
