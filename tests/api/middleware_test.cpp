/*
 * Checks the restore gate, request metrics, error events and visit records, partly through their
 * path and address functions and partly through a router that carries all three middlewares. The
 * fixture builds a new state, router and data folder for each test, while the database is shared,
 * so tests there pick out their rows by unique names or by method. Metric samples are read
 * straight from the state. Error and visit rows are inserted in the background, so tests poll for
 * an expected row, and check that a row is absent only after a later one has appeared.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <thread>

#include "error.hpp"
#include "middleware/client_address.hpp"
#include "middleware/request_metrics.hpp"
#include "middleware/restore_gate.hpp"
#include "path_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/maintenance.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

using namespace pagelark;
using test::call;
using test::TestRequest;
using namespace std::chrono_literals;

namespace {

using VisitRow = std::tuple<std::string, std::optional<std::string>, std::string, std::optional<std::string>>;

// Background inserts: poll until the row shows up (or give up).
template <class F>
auto poll_for(F fetch, std::chrono::milliseconds limit = 5s) {
    // The query runs at least once, and after the deadline the last, empty result is returned, so
    // callers must check the size themselves. Polling stops at the first result with any row; a
    // caller waiting for a particular row has to filter inside fetch.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = fetch();
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        got = fetch();
    }
    return got;
}

// Routes and middlewares are set up once here, so a change to a pattern can shift the expected
// status, label or row count in several tests.
class Middlewares : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        Config config;
        // A folder of its own: a name from the process id could meet a marker
        // left by an earlier run whose process had the same id.
        std::string tmpl = (std::filesystem::temp_directory_path() / "plk-mw-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, which is why the template
        // is a writable string.
        data_dir_ = ::mkdtemp(tmpl.data());
        config.paths->data_dir = data_dir_;
        std::filesystem::create_directories(config.paths->data_dir / "backups");
        state_ = test::build_test_app(config).state;

        // The gate has to come first: it answers 503 by itself, and behind the metrics its
        // refusals would show up among the samples.
        router_.use(middleware::restore_gate_middleware(state_));
        router_.use(middleware::request_metrics_middleware(state_));
        router_.use(middleware::client_address_middleware(state_));

        auto ok = http::open_handler(
            [](http::Request&) -> Task<http::Response> { co_return http::Response::json(R"({"ok":true})"); });
        for (auto p : {"/api/health", "/api/notes", "/api/notes/{note_id}", "/api/admin/access/status",
                       "/home", "/home/", "/home/{*rest}"}) {
            // Registered for GET only, so a POST to /api/notes ends in 405 and does not fall
            // through to the forwarding pattern below.
            router_.get(p, ok);
        }
        router_.post("/api/admin/backup/restore", ok);
        // A fixed path beside the /home catch-all, which it takes precedence over. It gives a page
        // path with an unsuccessful status.
        router_.get("/home/gone", http::open_handler([](http::Request&) -> Task<http::Response> {
            co_return http::Response::json(R"({"detail":"Not Found"})", 404);
        }));
        // A 304 is not an error, yet it must not count as a visit either.
        router_.get("/home/cached", http::open_handler([](http::Request&) -> Task<http::Response> {
            co_return http::Response::empty(304);
        }));
        // A handler whose database statement fails: this server's own 500.
        auto st = state_;
        // Open to any method because the tests send POST as well as a made-up one. The captured st
        // lives in the lambda object, not in the coroutine frame, so the registered handler must
        // outlive the running request.
        router_.any("/api/dbfail", http::open_handler([st](http::Request&) -> Task<http::Response> {
            co_await st->pool.execute("SELECT * FROM no_such_table_here");
            co_return http::Response::empty(200);
        }));
        // Stands in for the Python forwarder: relays a 500 of the back end.
        router_.any("/api/{*path}", http::open_handler([](http::Request&) -> Task<http::Response> {
            auto res = http::Response::json(R"({"detail":"boom"})", 500);
            // This flag is what sets a relayed 500 apart from one of this server; without it the
            // error event test would find a row for the forwarded path.
            res.proxied = true;
            co_return res;
        }));
        // Answers whatever no pattern matches with 200, including "/api/" and the paths under
        // /RidiZizo.
        router_.fallback(http::open_handler(
            [](http::Request&) -> Task<http::Response> { co_return http::Response::text("spa"); }));
    }

    void start_restore() {
        // The temporary stream closes at the end of the statement, so the marker is on disk before
        // the next request is sent.
        std::ofstream(state_->backup->maintenance.in_progress_path()) << "1";
    }

    std::vector<std::pair<std::string, std::string>> error_rows(const std::string& path_prefix) {
        auto& db = test::test_db();
        // Matches by prefix, oldest row first. In LIKE an underscore within the prefix stands for
        // any single character, so the match can be slightly wider than the text.
        auto rows = db.run(db.pool().fetch_all<std::tuple<std::string, std::string>>(
            "SELECT method, path FROM error_events WHERE path LIKE ? ORDER BY id", path_prefix + "%"));
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& [m, p] : rows) out.emplace_back(m, p);
        return out;
    }

    std::vector<VisitRow> visit_rows(const std::string& path) {
        auto& db = test::test_db();
        // The columns must stay in the order of VisitRow. User agent and referer are optional
        // there because they can be NULL.
        return db.run(db.pool().fetch_all<VisitRow>(
            "SELECT ip, user_agent, path, referer FROM website_visits WHERE path = ? ORDER BY id", path));
    }

    void TearDown() override {
        std::error_code ec;
        // Runs even when SetUp stopped at the database check; the folder name is still empty then
        // and nothing may be removed. The error code keeps a failed removal from throwing.
        if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
    }

    std::filesystem::path data_dir_;
    std::shared_ptr<AppState> state_;
    http::Router router_;
};

}  // namespace

TEST(RestoreGatePaths, Exemptions) {
    // Some exemptions are exact and some go by prefix: /api/health is let through but
    // /api/health/x is not. The web socket prefix includes its slash, so /api/wsx stays gated.
    // "/api" without a slash counts as outside the API, while "/api/" is inside.
    struct Case {
        std::string_view path;
        bool exempt;
    } cases[] = {
        {"/api/health", true},           {"/api/admin/backup/restore", true}, {"/api/admin/backups", true},
        {"/api/admin/access/status", true}, {"/RidiZizo/", true},             {"/uploads/a.png", true},
        {"/api", true},                  {"/api/notes", false},               {"/api/health/x", false},
        {"/api/admin/users", false},     {"/api/", false},
        {"/api/ws/notes/7/collab", true}, {"/api/wsx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(middleware::is_restore_exempt_path(c.path), c.exempt) << c.path;
}

TEST_F(Middlewares, RestoreGateRefusesApiWhileRestoring) {
    start_restore();
    // The forwarded path would give 500 from its handler, so 503 proves that the gate answered
    // before routing reached it. The query string plays no part in the decision.
    struct Case {
        std::string method;
        std::string target;
        int status;
    } cases[] = {
        {"GET", "/api/health", 200},
        {"POST", "/api/admin/backup/restore", 200},
        {"GET", "/api/admin/access/status", 200},
        {"GET", "/RidiZizo/", 200},
        {"GET", "/api/notes?x=1", 503},
        {"OPTIONS", "/api/notes", 503},
        {"GET", "/api/some/forwarded/1", 503},
    };
    for (const auto& c : cases) {
        auto res = call(router_, TestRequest(c.method, c.target));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (c.status == 503) {
            EXPECT_EQ(res.header("retry-after"), "120");
            EXPECT_EQ(res.body, R"({"detail":"数据恢复维护中，服务暂时不可用，请稍后重试"})");
        }
    }
    // Refusals of the gate are not sampled by the metrics behind it; the two
    // exempt API requests are.
    auto samples = state_->admin->perf_samples.snapshot();
    // Four requests pass the gate, but /api/health is never sampled and /RidiZizo/ is outside the
    // API, which leaves the restore and the access status.
    ASSERT_EQ(samples.size(), 2u);
    for (const auto& s : samples) EXPECT_EQ(s.status, 200) << s.route;
}

TEST_F(Middlewares, RestoreGateOpenWithoutMarker) {
    // The same path that is refused with 503 once the marker exists.
    EXPECT_EQ(call(router_, TestRequest("GET", "/api/notes")).status, 200);
}

TEST(MetricsPathLabel, Table) {
    // Empty segments vanish and segments made of digits alone become {id}: "//api//7/" keeps "api"
    // and "7" and gives "/api/{id}". "0042" is replaced, but "a1" and "x9" contain letters and
    // stay. With no segment left the label is "/".
    struct Case {
        std::string_view path;
        std::string_view label;
    } cases[] = {
        {"/api/notes/123/backlinks", "/api/notes/{id}/backlinks"},
        {"//api//7/", "/api/{id}"},
        {"", "/"},
        {"///", "/"},
        {"/api/a1/0042/x9", "/api/a1/{id}/x9"},
        {"/api/some/unimplemented/42", "/api/some/unimplemented/{id}"},
    };
    for (const auto& c : cases) EXPECT_EQ(middleware::metrics_path_label(c.path), c.label) << c.path;
}

TEST_F(Middlewares, MetricsLabelsAndExclusions) {
    // The label depends on how the request was routed. A matched pattern gives its template, even
    // when the method has no handler. The catch-all would lump all forwarded paths together, so
    // there the path with its numbers replaced is used.
    struct Case {
        std::string method;
        std::string target;
        int status;
    } cases[] = {
        {"GET", "/api/notes/42?x=1", 200},          // matched template
        {"GET", "/api/some/unimplemented/42", 500},  // forwarding catch-all
        {"POST", "/api/notes", 405},                 // matched pattern, no handler for the method
        {"GET", "/api/", 200},                       // no pattern at all: the path itself
        {"GET", "/api/health", 200},                 // never sampled
        {"GET", "/RidiZizo/app", 200},               // outside the API
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(router_, TestRequest(c.method, c.target)).status, c.status) << c.target;
    }
    auto samples = state_->admin->perf_samples.snapshot();
    // Six requests minus the health check and the page outside the API.
    ASSERT_EQ(samples.size(), 4u);
    std::vector<std::tuple<std::string, std::string, int>> got;
    for (const auto& s : samples) {
        got.emplace_back(s.method, s.route, s.status);
        EXPECT_GE(s.duration_ms, 0.0);
    }
    // Compared as a sequence, so the samples must come out in the order of the requests. The label
    // "/api/" keeps its closing slash, which metrics_path_label would drop.
    std::vector<std::tuple<std::string, std::string, int>> want = {
        {"GET", "/api/notes/{note_id}", 200},
        {"GET", "/api/some/unimplemented/{id}", 500},
        {"POST", "/api/notes", 405},
        {"GET", "/api/", 200},
    };
    EXPECT_EQ(got, want);
}

TEST_F(Middlewares, ErrorEventsOnlyForOwnServerErrors) {
    auto& db = test::test_db();
    std::string tag = db.unique_name("ee");
    // Relayed 500 first, then our own: once our row is there, the other
    // insert would have had its chance too.
    EXPECT_EQ(call(router_, TestRequest("GET", "/api/proxied-" + tag)).status, 500);
    // The tag travels in the query, which is not stored, so this row cannot be found by it and is
    // picked out by its method below.
    EXPECT_EQ(call(router_, TestRequest("POST", "/api/dbfail?t=" + tag)).status, 500);
    auto rows = poll_for([&] { return error_rows("/api/dbfail"); });
    std::vector<std::pair<std::string, std::string>> own;
    for (auto& r : rows) {
        // ErrorEventCutsMethodAndPath writes rows for the same path under another method; those
        // must not be counted here.
        if (r.first == "POST") own.push_back(r);
    }
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].second, "/api/dbfail");  // the path without the query
    // Leaves a little more time for a wrongly started insert of the relayed 500 before its absence
    // is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(error_rows("/api/proxied-" + tag).empty());
}

TEST_F(Middlewares, ErrorEventCutsMethodAndPath) {
    std::string method = "PROPFINDEXTENDEDMETHOD";  // 22 characters
    EXPECT_EQ(call(router_, TestRequest(method, "/api/dbfail")).status, 500);
    auto rows = poll_for([&] {
        auto all = error_rows("/api/dbfail");
        // Stored methods are cut to 16 characters, so the 22 sent end after "EXTENDED". Filtering
        // inside the polled function matters: a POST row from the other test would otherwise end
        // the wait too early.
        std::erase_if(all, [](auto& r) { return r.first != "PROPFINDEXTENDED"; });
        return all;
    });
    ASSERT_EQ(rows.size(), 1u);
}

TEST(SiteVisitPaths, Table) {
    // The prefix is compared with letter case and without a segment boundary, so /homework counts
    // and /Home does not. Asset endings ignore case and must match whole: app.JS is an asset,
    // x.jsx is a page.
    struct Case {
        std::string_view path;
        bool visit;
    } cases[] = {
        {"/home", true},           {"/home/", true},          {"/home/about.HTML", true},
        {"/homework", true},       {"/home/app.JS", false},   {"/home/assets/x.woff2", false},
        {"/homework.css", false},  {"/Home", false},          {"/home/a.webmanifest", false},
        {"/home/data.json", false}, {"/home/x.jsx", true},    {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(middleware::is_site_page_path(c.path), c.visit) << c.path;
}

TEST(VisitorAddress, Sources) {
    // Sources are tried in order: the first entry of x-forwarded-for, then x-real-ip, then the
    // peer, each trimmed. If the first forwarded entry is blank or not visible ASCII, the later
    // entries are not tried; the second case takes x-real-ip and not the address after the comma.
    struct Case {
        std::optional<std::string> forwarded;
        std::optional<std::string> real_ip;
        std::optional<std::string> peer;
        std::string want;
    } cases[] = {
        {" 203.0.113.9 , 10.0.0.1", "198.51.100.7", "127.0.0.1", "203.0.113.9"},
        {"   ,1.2.3.4", " 198.51.100.7 ", "127.0.0.1", "198.51.100.7"},
        {"客户端", "198.51.100.7", "127.0.0.1", "198.51.100.7"},  // not visible ASCII
        {std::nullopt, "  ", "10.1.2.3", "10.1.2.3"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TestRequest t("GET", "/home");
        // A missing value leaves the header out, which is a different case from a header holding
        // only blanks.
        if (c.forwarded) t.header("x-forwarded-for", *c.forwarded);
        if (c.real_ip) t.header("x-real-ip", *c.real_ip);
        if (c.peer) t.peer(*c.peer);
        EXPECT_EQ(middleware::visitor_address(t.build()), c.want) << c.forwarded.value_or("-");
    }
}

TEST_F(Middlewares, VisitsRecordedForSuccessfulPages) {
    auto& db = test::test_db();
    std::string tag = db.unique_name("v");
    std::string page = "/home/" + tag + "-about.HTML";
    // Combines the blank first forwarded entry with a padded x-real-ip, so the row must show the
    // trimmed x-real-ip and neither the second entry nor the peer. The query is sent to check that
    // the stored path leaves it out.
    auto res = call(router_, TestRequest("GET", page + "?ref=x")
                                 .header("x-forwarded-for", "   ,1.2.3.4")
                                 .header("x-real-ip", " 198.51.100.7 ")
                                 .header("user-agent", "Mozilla/5.0")
                                 .header("referer", "https://example.org/")
                                 .peer("127.0.0.1"));
    EXPECT_EQ(res.status, 200);
    auto rows = poll_for([&] { return visit_rows(page); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], VisitRow("198.51.100.7", "Mozilla/5.0", page, "https://example.org/"));

    // No user agent or referer: NULL columns; the peer's address.
    std::string bare = "/home/" + tag + "-bare";
    call(router_, TestRequest("GET", bare).peer("10.9.8.7"));
    rows = poll_for([&] { return visit_rows(bare); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], VisitRow("10.9.8.7", std::nullopt, bare, std::nullopt));
}

TEST_F(Middlewares, VisitsNotRecordedOtherwise) {
    auto& db = test::test_db();
    std::string tag = db.unique_name("nv");
    // The paths of these two requests are fixed and could occur in other rows, so the unique tag
    // goes into the user agent to make them traceable.
    EXPECT_EQ(call(router_, TestRequest("GET", "/home/gone").peer("10.0.0.1").header("user-agent", tag)).status, 404);
    EXPECT_EQ(call(router_, TestRequest("GET", "/home/cached").peer("10.0.0.1").header("user-agent", tag)).status, 304);
    std::string asset = "/home/" + tag + ".css";
    call(router_, TestRequest("GET", asset).peer("10.0.0.1"));
    std::string no_address = "/home/" + tag + "-noaddr";
    // With neither a peer nor address headers the visitor address is empty, and such a visit is
    // not recorded.
    call(router_, TestRequest("GET", no_address));
    // A recorded visit afterwards shows the background inserts have run.
    std::string marker = "/home/" + tag + "-marker";
    // Sent without the tag as user agent, since the count below would otherwise include this row.
    call(router_, TestRequest("GET", marker).peer("10.0.0.1"));
    ASSERT_EQ(poll_for([&] { return visit_rows(marker); }).size(), 1u);
    std::this_thread::sleep_for(100ms);
    // The user agent finds the 404 and 304 requests, the two paths find the asset and the visit
    // without an address.
    auto n = db.run(db.pool().fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM website_visits WHERE user_agent = ? OR path IN (?, ?)", tag, asset, no_address));
    EXPECT_EQ(n, 0);
}

TEST_F(Middlewares, VisitFieldsAreCutByCharacters) {
    auto& db = test::test_db();
    std::string tag = db.unique_name("cut");
    std::string page = "/home/" + tag;
    // Both values exceed their columns' limits: 70 characters are cut to 64 for the address and
    // 300 to 255 for the user agent. No peer is set because the forwarded header already supplies
    // the address.
    std::string ip(70, '9');
    std::string ua(300, 'u');
    call(router_, TestRequest("GET", page).header("x-forwarded-for", ip).header("user-agent", ua));
    auto rows = poll_for([&] { return visit_rows(page); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), std::string(64, '9'));
    EXPECT_EQ(std::get<1>(rows[0]), std::string(255, 'u'));
}
