/*
 * Sends requests to the feedback routes as a chosen user and seeds feedback rows through SQL. One
 * router and one administrator, each made on first use, serve every later call in the process.
 */
#pragma once
// The feedback board's routes over the notes test state, with users, the
// administrator and small row helpers.
#include <optional>
#include <string>

#include "routers/feedback.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"
#include "support/test_app.hpp"

namespace pagelark::test {

inline const http::Router& feedback_routes() {
    // Never freed, so the returned reference stays valid until the process exits.
    static http::Router* r = new http::Router(routers::feedback_router(notes_app().state));
    return *r;
}

inline TestResponse fb_send(const std::string& method, const std::string& target, const NotesApp::User* as,
                            std::optional<std::string> body = std::nullopt,
                            const std::string& type = "application/json") {
    TestRequest req(method, target);
    // Without a body, type is ignored.
    if (body) req.body(*body, type);
    return send_as(feedback_routes(), std::move(req), as);
}

inline const NotesApp::User& fb_admin() {
    static NotesApp::User* u = [] {
        // The key and name come from the running app's configuration, so the user matches what
        // these routes check.
        auto& st = notes_app().process();
        return new NotesApp::User(
            make_test_user(st.config.secret->secret_key, {.username = st.config.accounts->admin_username}));
    }();
    return *u;
}

// A feedback row written directly; returns its id.
inline std::int64_t insert_feedback(std::int64_t user_id, const std::string& content,
                                    const std::string& extra_columns = "", const std::string& extra_values = "") {
    // Both extras must begin with a comma and keep the same order, as in ", a, b" with ", 1, 2".
    sql_exec("INSERT INTO feedbacks (user_id, content, category, created_at" + extra_columns + ") VALUES (" +
             id_text(user_id) + ", '" + content + "', 'suggestion', NOW()" +
             extra_values + ")");
    return sql_int("SELECT MAX(id) FROM feedbacks");
}

inline std::string fb_path(std::int64_t id, const std::string& rest = "") {
    return "/api/feedback/" + id_text(id) + rest;
}

}  // namespace pagelark::test
