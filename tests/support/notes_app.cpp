#include "support/notes_app.hpp"

#include "routers/notes.hpp"
#include "services/accounts/access_token.hpp"

namespace pagelark::test {

NotesApp& notes_app() {
    static NotesApp* app = [] {
        auto* a = new NotesApp;
        Config config;
        config.secret_key = "notes-test-secret";
        a->state = build_app_state(test_runtime(), test_db().pool(), std::move(config), nullptr);
        a->router = routers::notes_router(a->state);
        return a;
    }();
    return *app;
}

NotesApp::User NotesApp::user(std::string_view prefix, std::optional<std::string> nickname) {
    auto& db = test_db();
    User u;
    u.id = db.insert_user({.username = db.unique_name(prefix), .nickname = std::move(nickname)});
    u.token = services::issue_access_token(state->config.secret_key, u.id, std::nullopt, "access", std::nullopt, 30, 0,
                                           services::unix_now_seconds());
    return u;
}

TestResponse NotesApp::send(std::string method, std::string target, const User& as, std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    if (json) req.json(*json);
    return call(router, req.build());
}

std::int64_t NotesApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

}  // namespace pagelark::test
