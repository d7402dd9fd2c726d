#pragma once
// Comment and inbox routes over the notes test state, with helpers to run
// requests and read rows.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routers/comments.hpp"
#include "routers/community.hpp"
#include "routers/notifications.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"
#include "support/test_app.hpp"

namespace pagelark::test {

inline const http::Router& community_routes() {
    static http::Router* r = [] {
        auto* router = new http::Router;
        router->merge(routers::comments_router(notes_app().state));
        router->merge(routers::notifications_router(notes_app().state));
        return router;
    }();
    return *r;
}

inline TestResponse c_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                           std::optional<std::string> json = std::nullopt) {
    return send_as(community_routes(), method, target, &as, std::move(json));
}

inline std::vector<TestResponse> c_together(const std::vector<std::function<TestResponse()>>& calls) {
    community_routes();
    std::vector<TestResponse> out(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
}

// Waits (up to 5 s) until the query counts `want`; returns the last count.
inline std::int64_t wait_count(const std::string& sql, std::int64_t want) {
    std::int64_t n = -1;
    for (int i = 0; i < 500; ++i) {
        n = sql_int(sql);
        if (n == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
}

inline void add_collaborator(std::int64_t note_id, std::int64_t user_id, const std::string& permission) {
    sql_exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" + id_text(note_id) +
             ", " + id_text(user_id) + ", '" + permission + "', NOW())");
}

inline const http::Router& admin_routes() {
    static http::Router* r = new http::Router(routers::community_router(notes_app().state));
    return *r;
}

inline TestResponse a_send(const std::string& method, const std::string& target, const NotesApp::User* as,
                           std::optional<std::string> body = std::nullopt,
                           const std::string& type = "application/json") {
    TestRequest req(method, target);
    if (body) req.body(*body, type);
    return send_as(admin_routes(), std::move(req), as);
}

// The administrator account with a token. With `pinned_unix`, the first call
// also freezes the state's clock there (the token is issued at that time).
inline const NotesApp::User& admin(std::optional<std::int64_t> pinned_unix = std::nullopt) {
    static NotesApp::User* u = [&] {
        auto& st = notes_app().process();
        if (pinned_unix) st.clock.pin(Clock::time_point(std::chrono::seconds(*pinned_unix)));
        return new NotesApp::User(make_test_user(st.config.secret->secret_key,
                                                 {.username = st.config.accounts->admin_username}, "u",
                                                 {.now_unix = pinned_unix}));
    }();
    return *u;
}

}  // namespace pagelark::test
