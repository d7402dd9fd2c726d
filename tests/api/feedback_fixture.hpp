#pragma once
// The feedback board's routes over the notes test state, with users, the
// administrator and small row helpers.
#include <optional>
#include <string>

#include "routers/feedback.hpp"
#include "services/accounts/access_token.hpp"
#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {

inline const http::Router& feedback_routes() {
    static http::Router* r = new http::Router(routers::feedback_router(notes_app().state));
    return *r;
}

inline TestResponse fb_send(const std::string& method, const std::string& target, const NotesApp::User* as,
                            std::optional<std::string> body = std::nullopt,
                            const std::string& type = "application/json") {
    TestRequest req(method, target);
    if (as) req.header("authorization", "Bearer " + as->token);
    if (body) req.body(*body, type);
    return call(feedback_routes(), req.build());
}

inline const NotesApp::User& fb_admin() {
    static NotesApp::User* u = [] {
        auto& st = *notes_app().state;
        auto* user = new NotesApp::User;
        user->id = test_db().insert_user({.username = st.config.admin_username});
        user->token = services::issue_access_token(st.config.secret_key, user->id, std::nullopt, "access",
                                                   std::nullopt, 30, 0, services::unix_now_seconds());
        return user;
    }();
    return *u;
}

// A feedback row written directly; returns its id.
inline std::int64_t insert_feedback(std::int64_t user_id, const std::string& content,
                                    const std::string& extra_columns = "", const std::string& extra_values = "") {
    sql_exec("INSERT INTO feedbacks (user_id, content, category, created_at" + extra_columns + ") VALUES (" +
             id_text(user_id) + ", '" + content + "', 'suggestion', NOW()" +
             extra_values + ")");
    return sql_int("SELECT MAX(id) FROM feedbacks");
}

inline std::string fb_path(std::int64_t id, const std::string& rest = "") {
    return "/api/feedback/" + id_text(id) + rest;
}

}  // namespace pagelark::test
