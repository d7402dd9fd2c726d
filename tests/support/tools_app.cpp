/*
 * Builds one process-wide application from eight route groups and sends requests to it as a given
 * user. The first tools_app() call makes the configuration and the app, and later calls return the
 * same object. Requests go through the inherited send(), while count() and exec() go straight to
 * the test database's pool, so a test can check or prepare rows without a route.
 */
#include "support/tools_app.hpp"

#include <thread>

#include "core/json.hpp"
#include "routers/note_lock.hpp"
#include "routers/settings.hpp"
#include "routers/skins.hpp"
#include "routers/snapshots.hpp"
#include "routers/snippets.hpp"
#include "routers/templates.hpp"
#include "routers/vault.hpp"
#include "routers/version_backups.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"

namespace pagelark::test {

ToolsApp& tools_app() {
    static ToolsApp* app = [] {
        auto* a = new ToolsApp;
        Config config;
        config.secret->secret_key = "tools-test-secret";
        // The name comes from unique_name(), so it must be read back from the running
        // configuration, as admin() does, and cannot be hard-coded in a test.
        config.accounts->admin_username = test_db().unique_name("tools_admin");
        static_cast<TestApp&>(*a) = build_test_app(
            std::move(config), {routers::note_lock_router, routers::snippets_router, routers::snapshots_router,
                                routers::templates_router, routers::version_backups_router, routers::skins_router,
                                routers::settings_router, routers::vault_router});
        return a;
    }();
    return *app;
}

const ToolsApp::User& ToolsApp::admin() {
    // Being static, the account is made on the first call and shared by all later ones.
    static const User a = user("admin", std::nullopt, process().config.accounts->admin_username);
    return a;
}

TestResponse ToolsApp::send_from(std::string ip, std::string method, std::string target, const User& as,
                                 std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    req.peer(std::move(ip));
    if (json) req.json(*json);
    return send(std::move(req), as);
}

TestResponse ToolsApp::send_raw(std::string method, std::string target, const User& as, std::string body,
                                std::string content_type) {
    TestRequest req(std::move(method), std::move(target));
    req.body(std::move(body), std::move(content_type));
    return send(std::move(req), as);
}

std::int64_t ToolsApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

void ToolsApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

std::vector<TestResponse> concurrently(std::size_t n, const std::function<TestResponse(std::size_t)>& call) {
    std::vector<TestResponse> out(n);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot of a vector sized beforehand, so no lock is needed. An exception leaving `call`
    // would terminate the process.
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = call(i); });
    for (auto& t : threads) t.join();
    return out;
}

std::string json_quote(std::string_view text) { return json::quote(text); }

}  // namespace pagelark::test
