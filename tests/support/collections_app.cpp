/*
 * Sets up one collections application per process, with its own temporary directory and a fake web
 * site that the guarded fetch reaches under two host names. The site comes first, since its port
 * is needed in the configuration, and the routes are built last. A test calls serve() to install
 * its answers and move the counting mark, sends requests as a user, then reads the effects through
 * site_requests() and the SQL helpers.
 */
#include "support/collections_app.hpp"

#include <cstdlib>

#include "path_settings.hpp"
#include "routers/categories_collections.hpp"
#include "routers/categories_collections_remote.hpp"
#include "secret_settings.hpp"
#include "services/fetch/fetch_settings.hpp"

namespace pagelark::test {
namespace fs = std::filesystem;

CollectionsApp& collections_app() {
    static CollectionsApp* app = [] {
        auto* a = new CollectionsApp;
        std::string tmpl = (fs::temp_directory_path() / "pagelark-col-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so the template has to be a writable
        // string, and the directory it creates is new for this process.
        a->root = ::mkdtemp(tmpl.data());
        a->site = std::make_unique<FakeHttpServer>([a](const FakeRequest& req) {
            FakeHttpServer::Handler h;
            {
                std::lock_guard lock(a->mu_);
                h = a->handler_;
            }
            return h ? h(req) : FakeHttpServer::reply(404, "none");
        });
        Config config;
        config.fetch->fetch_guard_test_hosts = {{"site.test", "127.0.0.1", a->site->port()},
                                         {"other.test", "127.0.0.1", a->site->port()}};
        config.secret->secret_key = "collections-test-secret";
        config.paths->data_dir = a->root / "data";
        config.paths->upload_dir = a->root / "data" / "uploads";
        fs::create_directories(config.paths->upload_dir);
        static_cast<TestApp&>(*a) = build_test_app(
            std::move(config), {routers::categories_collections_router, routers::categories_collections_remote_router});
        // The exit handler captures nothing, so the path is kept in a static of its own. The
        // error_code overload matters there: an exception leaving an exit handler would end the
        // process.
        static fs::path cleanup_root = a->root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(cleanup_root, ec);
        });
        return a;
    }();
    return *app;
}

void CollectionsApp::serve(FakeHttpServer::Handler handler) {
    // The site's own lock is taken inside this one by requests(). That cannot deadlock, because
    // the site calls its handler, which takes mu_, without holding its lock.
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    seen_ = site->requests().size();
}

std::vector<FakeRequest> CollectionsApp::site_requests() {
    auto all = site->requests();
    std::lock_guard lock(mu_);
    // With 5 requests logged when serve() ran and 7 now, seen_ is 5 and the last 2 are returned.
    return std::vector<FakeRequest>(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
}

// Content-Length and Connection are added here, so header_lines should hold neither, and each line
// comes without its line break.
FakeReply raw_reply(int status, const std::vector<std::string>& header_lines, std::string body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& line : header_lines) head += line + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return FakeReply{{head + body}, {}};
}

CollectionsApp::User CollectionsApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

TestResponse CollectionsApp::send_raw(std::string target, const User& as, std::string body, std::string content_type) {
    TestRequest req("POST", std::move(target));
    req.body(std::move(body), std::move(content_type));
    return send(std::move(req), as);
}

std::int64_t CollectionsApp::note(const User& owner, const Note& n) {
    // Tags, the flags and source_status are fixed, and updated_at is a set past time, so a later
    // write that touches the note shows as a changed value. The deleted flag becomes a deleted_at
    // of now or NULL.
    auto r = test_db().run(test_db().pool().execute(
        "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, is_locked, read_status, "
        "origin, process_status, source_status, collect_folder, source_url, cover_url, deleted_at, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, '', 0, 0, 0, ?, ?, ?, '', ?, ?, ?, IF(?, NOW(), NULL), NOW(), "
        "'2020-01-02 03:04:05')",
        owner.id, n.title, n.content, n.category, n.read_status, n.origin, n.process_status, n.collect_folder,
        n.source_url, n.cover_url, n.deleted));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::int64_t CollectionsApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

std::string CollectionsApp::text(const std::string& sql) {
    auto v = test_db().run(test_db().pool().fetch_one<std::optional<std::string>>(sql));
    return v.value_or("NULL");
}

void CollectionsApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

}  // namespace pagelark::test
