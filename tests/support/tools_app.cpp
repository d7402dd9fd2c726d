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
#include "services/accounts/access_token.hpp"

namespace pagelark::test {

ToolsApp& tools_app() {
    static ToolsApp* app = [] {
        auto* a = new ToolsApp;
        Config config;
        config.secret_key = "tools-test-secret";
        config.admin_username = test_db().unique_name("tools_admin");
        a->state = build_app_state(test_runtime(), test_db().pool(), std::move(config), nullptr);
        a->router.merge(routers::note_lock_router(a->state));
        a->router.merge(routers::snippets_router(a->state));
        a->router.merge(routers::snapshot_router(a->state));
        a->router.merge(routers::templates_router(a->state));
        a->router.merge(routers::versions_backup_router(a->state));
        a->router.merge(routers::skins_router(a->state));
        a->router.merge(routers::settings_router(a->state));
        a->router.merge(routers::vault_router(a->state));
        return a;
    }();
    return *app;
}

ToolsApp::User ToolsApp::user(std::string_view prefix, std::optional<std::string> nickname,
                              std::optional<std::string> username) {
    auto& db = test_db();
    User u;
    u.id = db.insert_user({.username = username.value_or(db.unique_name(prefix)), .nickname = std::move(nickname)});
    u.token = services::issue_access_token(state->config.secret_key, u.id, std::nullopt, "access", std::nullopt, 30, 0,
                                           services::unix_now_seconds());
    return u;
}

const ToolsApp::User& ToolsApp::admin() {
    static const User a = user("admin", std::nullopt, state->config.admin_username);
    return a;
}

TestResponse ToolsApp::send(std::string method, std::string target, const User& as, std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    if (json) req.json(*json);
    return call(router, req.build());
}

TestResponse ToolsApp::send_from(std::string ip, std::string method, std::string target, const User& as,
                                 std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    req.peer(std::move(ip));
    if (json) req.json(*json);
    return call(router, req.build());
}

TestResponse ToolsApp::send_raw(std::string method, std::string target, const User& as, std::string body,
                                std::string content_type) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    req.body(std::move(body), std::move(content_type));
    return call(router, req.build());
}

std::int64_t ToolsApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

void ToolsApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

std::vector<TestResponse> concurrently(std::size_t n, const std::function<TestResponse(std::size_t)>& call) {
    std::vector<TestResponse> out(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = call(i); });
    for (auto& t : threads) t.join();
    return out;
}

std::string json_quote(std::string_view text) { return json::quote(text); }

}  // namespace pagelark::test
