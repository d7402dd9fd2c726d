#include "support/notes_batch_app.hpp"

#include <tuple>

#include "db/db_settings.hpp"
#include "secret_settings.hpp"
#include "routers/notes_batch.hpp"

namespace pagelark::test {

const http::Router& notes_batch_router() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        routers::add_notes_batch_routes(*r, notes_app().state);
        return r;
    }();
    return *router;
}

TestApp server_pool_app() {
    db::PoolOptions o;
    o.lazy = true;
    o.max_connections = DbSettings{}.db_max_connections;
    Config config;
    config.secret->secret_key = "notes-test-secret";
    return build_test_app(std::move(config), {}, open_test_pool(o), nullptr);
}

TestResponse batch_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                        std::optional<std::string> json) {
    return send_to(notes_batch_router(), method, target, as, std::move(json));
}

TestResponse send_to(const http::Router& router, const std::string& method, const std::string& target,
                     const NotesApp::User& as, std::optional<std::string> json) {
    return send_as(router, method, target, &as, std::move(json));
}

void sql_exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

std::string sql_text(const std::string& sql) {
    auto v = test_db().run(test_db().pool().fetch_optional<std::optional<std::string>>(sql));
    if (!v) return "<none>";
    return v->value_or("<null>");
}

std::int64_t sql_int(const std::string& sql) { return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql)); }

std::string ids_json(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

std::string id_text(std::int64_t id) { return std::to_string(id); }

std::string last_journal(std::int64_t user_id) {
    return sql_text(
        "SELECT CONCAT_WS('|', op_type, summary, COALESCE(payload, '<null>'), total, success_count, failed_count, "
        "status) FROM batch_operations WHERE user_id = " +
        id_text(user_id) + " ORDER BY id DESC LIMIT 1");
}

std::vector<std::string> journal_items(std::int64_t batch_id) {
    return test_db().run(test_db().pool().fetch_all<std::string>(
        "SELECT CONCAT_WS('|', note_id, COALESCE(title, '<null>'), status, COALESCE(error, '<null>'), "
        "COALESCE(old_values, '<null>'), COALESCE(new_values, '<null>')) FROM batch_operation_items WHERE "
        "batch_id = ? ORDER BY id",
        batch_id));
}

std::int64_t journal_count(std::int64_t user_id) {
    return sql_int("SELECT COUNT(*) FROM batch_operations WHERE user_id = " + id_text(user_id));
}

}  // namespace pagelark::test
