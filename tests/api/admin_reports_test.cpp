// The dashboard, the performance report and the storage report.
#include <fstream>

#include "admin_fixture.hpp"
#include "core/py_format.hpp"
#include "core/record_writer.hpp"
#include "path_settings.hpp"
#include "services/admin/admin_perf.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/health_settings.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;
using services::PerfSample;

// These tests run at one fixed instant, so day limits, the 14-day series and generated_at can be
// compared with literal dates. The helper note() writes rows for a chosen day, and each test then
// reads the figures back through the dashboard route.
class AdminDashboard : public test::AdminTest {
protected:
    void SetUp() override {
        test::AdminTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so this one must stop
        // by itself before it touches the clock and the database.
        if (IsSkipped()) return;
        // 2026-03-10 12:00 in +08:00.
        process().clock.pin(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(4));
        // Moves the users the fixture has already made out of the period under test. Left at their
        // insert time, they could show up as new users in the daily series.
        exec("UPDATE users SET created_at = '2025-01-01 00:00:00'");
    }
    // Inserts a note of the fixture's user and then overwrites its stamps, so that it lies wholly
    // on the given day. Times are local wall-clock text, as in "2026-03-09 23:59:59", and the new
    // id is returned.
    std::int64_t note(const char* created, const char* tags = "") {
        auto id = db_->insert_note({.user_id = user_id_, .tags = std::string(tags)});
        exec("UPDATE notes SET created_at = ?, updated_at = ? WHERE id = ?", created, created, id);
        return id;
    }
};

// With no activity the dashboard still answers in full: counts are 0, lists are empty and the
// daily series has a row for each day. The parsed answer is checked first, then the raw text of a
// second request.
TEST_F(AdminDashboard, EmptyDatabase) {
    auto j = boost::json::parse(get("/api/admin/dashboard").body);
    const auto& daily = j.at("daily").as_array();
    // The series ends today and includes it: 25 to 28 February is 4 days and 1 to 10 March is 10,
    // which makes 14.
    ASSERT_EQ(daily.size(), 14u);
    EXPECT_EQ(daily.front().at("date").as_string(), "2026-02-25");
    EXPECT_EQ(daily.back().at("date").as_string(), "2026-03-10");
    // Serializing a parsed object keeps its members in the order received, so this comparison pins
    // their order as well as their values.
    EXPECT_EQ(boost::json::serialize(daily.back()),
              R"({"date":"2026-03-10","active":0,"new_users":0,"new_notes":0,"syncs":0,"errors":0,"fb_new":0,"points":0,"shares":0,"likes":0,"comments":0})");
    // With no replied feedback there is nothing to average, and the answer is null rather than 0,
    // which would read as an instant reply.
    EXPECT_TRUE(j.at("cocreation").at("avg_response_seconds").is_null());
    EXPECT_EQ(boost::json::serialize(j.at("health")),
              R"({"dau":0,"wau":0,"new_users_today":0,"new_notes_today":0,"syncs_today":0,"errors_today":0})");
    EXPECT_TRUE(j.at("templates").at("top").as_array().empty());
    EXPECT_TRUE(j.at("content").at("hot_tags").as_array().empty());
    EXPECT_TRUE(j.at("top_errors").as_array().empty());
    EXPECT_TRUE(j.at("resources").at("backups").as_array().empty());
    // The clock is pinned at 04:00 UTC, and the answer gives local time in +08:00, hence 12:00.
    EXPECT_EQ(j.at("generated_at").as_string(), "2026-03-10T12:00:00");

    // The whole answer, members in their places.
    std::string days;
    for (const auto& d : daily) days += (days.empty() ? "" : ",") + boost::json::serialize(d);
    // The size of the database can't be known in advance, so it is taken from the first answer and
    // expected unchanged in the second. The daily rows are likewise copied from the first answer,
    // their form having been checked at both ends.
    const std::string db_bytes = std::to_string(j.at("resources").at("db_bytes").as_int64());
    EXPECT_EQ(get("/api/admin/dashboard").body,
              R"({"generated_at":"2026-03-10T12:00:00","health":{"dau":0,"wau":0,"new_users_today":0,)"
              R"("new_notes_today":0,"syncs_today":0,"errors_today":0},"cocreation":{"funnel":{"total":0,"pending":0,)"
              R"("processing":0,"resolved":0,"closed":0},"avg_response_seconds":null,"points_issued":0,)"
              R"("points_adopted":0},"templates":{"total":0,"today":0,"recent":0,"featured":0,"users":0,"top":[]},)"
              R"("content":{"shares_total":0,"shares_today":0,"likes_total":0,"comments_total":0,"hot_tags":[]},)"
              R"("resources":{"image_bytes":0,"images_total":0,"db_bytes":)" +
                  db_bytes + R"(,"backups":[]},"top_errors":[],"daily":[)" + days + "]}");
}

// Rows are placed on both sides of the limits that matter (midnight, the recent period, gains
// against losses), so that a figure with the wrong range gives a different number.
TEST_F(AdminDashboard, FiguresOnFixtureRows) {
    // One second before today begins, so it counts for 2026-03-09. The tags mix an ASCII comma, a
    // full-width semicolon and a bar as separators, have a leading "#" to strip, and repeat one
    // tag within the note.
    note("2026-03-09 23:59:59", "学习, #Book；book|学习");
    // Fourteen tags, thirteen of them new. With those of the first note there are sixteen
    // different ones, more than the twelve the dashboard lists.
    note("2026-03-10 00:00:00", "学习,t01,t02,t03,t04,t05,t06,t07,t08,t09,t10,t11,t12,t13");
    auto other = db_->insert_user({.username = db_->unique_name("snip")});
    // Created in January but edited today: the edit is what makes this user active today.
    exec("INSERT INTO snippets (user_id, title, content, created_at, updated_at) "
         "VALUES (?, 's', 'c', '2026-01-01', '2026-03-10 09:00:00')",
         other);
    // This user has a session and no content, and is not counted as active: dau below stays at 2.
    auto lonely = db_->insert_user({.username = db_->unique_name("login")});
    db_->insert_session({.user_id = lonely, .sid_hash = std::string(64, 'b')});
    // Repeated for the two users inserted since SetUp, whose creation time is otherwise that of
    // the insert.
    exec("UPDATE users SET created_at = '2025-01-01 00:00:00'");
    // The replies come after 90 and 121 seconds. The second feedback is still pending, which shows
    // that the average goes by replied_at and not by status.
    exec("INSERT INTO feedbacks (user_id, content, status, created_at, replied_at) VALUES "
         "(?, 'a', 'resolved', '2026-03-01 10:00:00', '2026-03-01 10:01:30'), "
         "(?, 'b', 'pending', '2026-03-02 10:00:00', '2026-03-02 10:02:01')",
         user_id_, user_id_);
    // Two errors on one path, today and yesterday, and one on another path nine days back, which
    // is too old for the top list.
    exec("INSERT INTO error_events (method, path, created_at) VALUES ('GET', '/api/x', '2026-03-10 01:00:00'), "
         "('GET', '/api/x', '2026-03-09 01:00:00'), ('GET', '/api/y', '2026-03-01 01:00:00')");
    // One use today, one five days ago and one in January. The January use counts for the total
    // and for the number of users, but not for the recent figure or the top list.
    exec("INSERT INTO template_usage (user_id, template_id, created_at) VALUES (?, 'tpl-a', '2026-03-10 08:00:00'), "
         "(?, 'tpl-a', '2026-03-05 08:00:00'), (?, 'tpl-b', '2026-01-05 08:00:00')",
         user_id_, user_id_, other);
    // A gain and a loss. Summing both would give 3, while the dashboard is expected to report the
    // 5 points given out.
    exec("INSERT INTO point_logs (user_id, amount, reason, created_at) VALUES (?, 5, 'feedback_adopted', "
         "'2026-03-08 10:00:00'), (?, -2, 'plugin_subscribe', '2026-03-08 11:00:00')",
         user_id_, user_id_);

    auto j = boost::json::parse(get("/api/admin/dashboard").body);
    EXPECT_EQ(j.at("health").at("dau").as_int64(), 2);  // the note author and the snippet editor
    // The note stamped 23:59:59 yesterday is left out, so one of the two notes remains.
    EXPECT_EQ(j.at("health").at("new_notes_today").as_int64(), 1);
    EXPECT_EQ(j.at("health").at("errors_today").as_int64(), 1);
    // (90 + 121) / 2 is 105.5, and the fraction is dropped, not rounded up.
    EXPECT_EQ(j.at("cocreation").at("avg_response_seconds").as_int64(), 105);
    EXPECT_EQ(boost::json::serialize(j.at("cocreation").at("funnel")),
              R"({"total":2,"pending":1,"processing":0,"resolved":1,"closed":0})");
    EXPECT_EQ(j.at("cocreation").at("points_issued").as_int64(), 5);
    EXPECT_EQ(j.at("cocreation").at("points_adopted").as_int64(), 5);
    // All three uses are in the total and come from two users. Today has one, the recent period
    // two, and both of those are for tpl-a, so tpl-b is absent from the top list.
    EXPECT_EQ(boost::json::serialize(j.at("templates")),
              R"({"total":3,"today":1,"recent":2,"featured":0,"users":2,"top":[{"template_id":"tpl-a","count":2}]})");
    EXPECT_EQ(boost::json::serialize(j.at("top_errors")),
              R"([{"path":"/api/x","count":2}])");

    const auto& tags = j.at("content").at("hot_tags").as_array();
    // Sixteen different tags are cut to twelve.
    ASSERT_EQ(tags.size(), 12u);
    // Two from the first note, where it is written twice, and one from the second: repeats within
    // a note add up.
    EXPECT_EQ(boost::json::serialize(tags.at(0)), R"({"tag":"学习","count":3})");
    // Tags differing only in case stay apart, each with its own count of 1.
    EXPECT_EQ(tags.at(1).at("tag").as_string(), "Book");
    EXPECT_EQ(tags.at(2).at("tag").as_string(), "book");
    // Place 0 is the tag counted three times, 1 and 2 are "Book" and "book", and t01 starts at
    // place 3, so place 11 is t09. The tags t10 to t13 are cut off.
    EXPECT_EQ(tags.at(11).at("tag").as_string(), "t09");

    const auto& daily = j.at("daily").as_array();
    // Place 0 is 2026-02-25, so 12 is yesterday and 13 is today. The two notes, one second apart,
    // fall on different days.
    EXPECT_EQ(daily.at(12).at("new_notes").as_int64(), 1);  // 2026-03-09
    EXPECT_EQ(daily.at(13).at("new_notes").as_int64(), 1);
    EXPECT_EQ(daily.at(13).at("active").as_int64(), 2);
    EXPECT_EQ(daily.at(11).at("points").as_int64(), 5);  // 2026-03-08, gains only
}

// The list holds the 30 newest files with the extension .zip, newest first. Name, size and age all
// rise with i, so one number identifies a file: b134.zip has 34 bytes and is the newest.
TEST_F(AdminDashboard, NewestThirtyZipBackups) {
    fs::path dir = process().config.paths->data_dir / "backups";
    fs::create_directories(dir);
    // Starting 100 hours back keeps all 35 times in the past, the last being 66 hours ago.
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (int i = 0; i < 35; ++i) {
        fs::path p = dir / ("b" + std::to_string(100 + i) + ".zip");
        // The temporary stream is closed at the end of this statement, so its content is on disk
        // before the time is set. A later flush would replace that time with the present.
        std::ofstream(p) << std::string(static_cast<std::size_t>(i), 'x');
        // The files are written within moments of one another, so the order has to come from times
        // set by hand, one hour apart.
        fs::last_write_time(p, base + std::chrono::hours(i));
    }
    // Written last and left with their present times, these are newer than the real backups and
    // would head the list if accepted. They cover an upper-case extension, another extension and a
    // name that is only ".zip", which counts as a name without an extension.
    for (const char* other : {"x.ZIP", "notes.txt", ".zip"}) std::ofstream(dir / other) << "y";
    auto j = boost::json::parse(get("/api/admin/dashboard").body);
    const auto& backups = j.at("resources").at("backups").as_array();
    ASSERT_EQ(backups.size(), 30u);
    EXPECT_EQ(backups.front().at("name").as_string(), "b134.zip");
    EXPECT_EQ(backups.front().at("size_bytes").as_int64(), 34);
    // The time is copied from the answer itself, so this checks the members and their order, not
    // the time.
    EXPECT_EQ(boost::json::serialize(backups.front()),
              R"({"name":"b134.zip","size_bytes":34,"modified_at":")" +
                  std::string(backups.front().at("modified_at").as_string()) + "\"}");
    // Of b100 to b134 the thirty newest are b105 to b134; the five oldest drop out.
    EXPECT_EQ(backups.back().at("name").as_string(), "b105.zip");
}

// ---- performance ----------------------------------------------------------------

class AdminPerformance : public test::AdminTest {
protected:
    // Puts a sample straight into the buffer, so that durations, status and age are exact and no
    // real request has to be timed. The age is counted back from now_, the same instant the tests
    // pass to build_perf_report.
    void push(const char* method, std::string route, double ms, std::uint16_t status = 200,
              std::chrono::seconds age = std::chrono::seconds(0)) {
        state_->admin->perf_samples.push(PerfSample{method, std::move(route), now_ - age, ms, status});
    }
    // Ahead of the real clock, so that old samples never lie before its epoch.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now() + std::chrono::hours(2);
};

// A window that parses as a whole number is brought into the range 60 to 86400 seconds and
// answered with 200. One that doesn't parse is refused with 400. Without the parameter the window
// is 3600.
TEST_F(AdminPerformance, WindowClamps) {
    // Both 0 and 59 rise to 60, and 100000 falls to 86400. "%2B120" is "+120" once decoded: the
    // plus must be encoded, as a bare one in a query stands for a space.
    const std::pair<const char*, const char*> cases[] = {
        {"", R"({"window_seconds":3600,)"},      {"?window=0", R"({"window_seconds":60,)"},
        {"?window=59", R"({"window_seconds":60,)"}, {"?window=%2B120", R"({"window_seconds":120,)"},
        {"?window=100000", R"({"window_seconds":86400,)"},
    };
    for (const auto& [q, prefix] : cases) {
        auto r = get(std::string("/api/admin/performance") + q);
        EXPECT_EQ(r.status, 200) << q;
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << q << " " << r.body;
    }
    // A negative number is refused, not raised to 60. An empty value differs from an absent one,
    // and a repeated parameter is an error even if each value alone would do.
    for (const char* bad : {"?window=-5", "?window=abc", "?window=", "?window=1.5", "?window=1&window=2"}) {
        auto r = get(std::string("/api/admin/performance") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
    }
}

// Core operations are listed even without samples, with zeros and budget_ok true. Other routes
// appear only when they have samples, so that list is empty.
TEST_F(AdminPerformance, EmptyBufferAnswer) {
    auto r = get("/api/admin/performance");
    // Both sides are cut to 200 bytes, which covers the head and the beginning of the first core
    // row; the whole text is compared at the end.
    EXPECT_EQ(r.body.substr(0, 200),
              std::string(R"({"window_seconds":3600,"budget_ms":300,"total_requests":0,"total_p95_ms":0.0,"samples_in_buffer":0,"buffer_max":20000,"core":[{"name":"登录","method":"POST","route":"/api/auth/login","count":0,"errors":0,"avg_ms":0.0,"p50_ms":0.0,"p95_ms":0.0,"p99_ms":0.0,"max_ms":0.0,"budget_ms":300,"budget_ok":true},)")
                  .substr(0, 200));
    EXPECT_NE(r.body.find(R"(,"others":[]})"), std::string::npos);
    // The second string carries on right after "method": and holds both the quoted method and the
    // route. The order of these seven is the order of the core rows, which later tests use as an
    // index.
    const std::pair<const char*, const char*> core[] = {
        {"登录", R"("POST","route":"/api/auth/login")"},       {"笔记列表", R"("GET","route":"/api/notes")"},
        {"新建笔记", R"("POST","route":"/api/notes")"},        {"保存笔记", R"("PUT","route":"/api/notes/{note_id}")"},
        {"同步探测", R"("GET","route":"/api/notes/version")"}, {"同步拉取", R"("POST","route":"/api/sync/pull")"},
        {"同步推送", R"("POST","route":"/api/sync/push")"},
    };
    std::string rows;
    for (const auto& [name, method_route] : core)
        rows += std::string(rows.empty() ? "" : ",") + R"({"name":")" + name + R"(","method":)" + method_route +
                R"(,"count":0,"errors":0,"avg_ms":0.0,"p50_ms":0.0,"p95_ms":0.0,"p99_ms":0.0,"max_ms":0.0,)"
                R"("budget_ms":300,"budget_ok":true})";
    EXPECT_EQ(r.body, R"({"window_seconds":3600,"budget_ms":300,"total_requests":0,"total_p95_ms":0.0,)"
                      R"("samples_in_buffer":0,"buffer_max":20000,"core":[)" +
                          rows + R"(],"others":[]})");
}

// Pushes samples for a core route, for routes that qualify for the other list, for one with too
// few samples and for one outside the window, then checks which rows each of them reaches.
TEST_F(AdminPerformance, CoreRowsAndTopOthers) {
    push("POST", "/api/auth/login", 412.34, 200);
    push("DELETE", "/api/notes/{note_id}", 10);
    push("DELETE", "/api/notes/{note_id}", 10);
    push("DELETE", "/api/notes/{note_id}", 10, 503);
    // The slowest route inside the window, but with two samples only. It must stay out of the
    // other list, while routes with three get in.
    push("GET", "/api/twice", 900);
    push("GET", "/api/twice", 900);
    // Twelve routes with three samples each, from 100 ms for r0 to 111 ms for r11, so the order by
    // slowness is known.
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k < 3; ++k) push("GET", "/api/r" + std::to_string(i), 100.0 + i);
    // Older than the 3600 seconds of the window: it counts as held in the buffer but not as a
    // request in the report.
    push("GET", "/api/old", 5000, 200, std::chrono::seconds(4000));

    auto report = services::admin::build_perf_report(state_->admin->perf_samples, 3600, 500, now_);
    // 1 login, 3 DELETE, 2 "twice", 12 * 3 = 36 numbered and 1 old sample make 43. Without the old
    // one there are 42.
    EXPECT_EQ(report.samples_in_buffer, 43u);
    EXPECT_EQ(report.total_requests, 42u);
    ASSERT_EQ(report.core.size(), 7u);
    const auto& login = report.core[0];
    EXPECT_EQ(login.name.value_or(""), "登录");
    EXPECT_EQ(login.count, 1u);
    // Times are rounded to one decimal, 412.34 to 412.3. With a single sample the average, the
    // percentiles and the maximum coincide.
    EXPECT_DOUBLE_EQ(login.avg_ms, 412.3);
    EXPECT_DOUBLE_EQ(login.p95_ms, 412.3);
    EXPECT_DOUBLE_EQ(login.max_ms, 412.3);
    // Core rows keep a budget of 300 although the report is built with 500, and 412.3 ms is above
    // it. The 500 applies to the other routes below.
    EXPECT_EQ(login.budget_ms, 300u);
    EXPECT_FALSE(login.budget_ok);
    for (const auto& c : report.core) EXPECT_EQ(c.budget_ms, 300u);

    // Thirteen routes have the three samples needed. The ten slowest are r11 down to r2, which
    // leaves out r1, r0 and the DELETE route.
    ASSERT_EQ(report.others.size(), 10u);
    EXPECT_EQ(report.others[0].route, "/api/r11");
    EXPECT_EQ(report.others[9].route, "/api/r2");
    for (const auto& o : report.others) {
        // Only core rows have a display name.
        EXPECT_FALSE(o.name);
        EXPECT_EQ(o.budget_ms, 500u);
        EXPECT_NE(o.route, "/api/twice");
    }
    // With a budget of 5 ms the 10 ms DELETE route is over budget as well, yet the list is still
    // filled by slowness. Its one 503 among three samples is the error looked for below.
    auto wide = services::admin::build_perf_report(state_->admin->perf_samples, 3600, 5, now_);
    bool has_delete = false;
    for (const auto& o : wide.others) has_delete = has_delete || (o.method == "DELETE" && o.errors == 1);
    EXPECT_FALSE(has_delete);  // ten slower routes push it out
    std::string json = record_text<record_style::py>(report);  // as the route writes it
    // The row begins with "method": a missing name is left out of the text, not written as null.
    EXPECT_NE(json.find(R"({"method":"GET","route":"/api/r11","count":3,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("avg_ms":412.3,"p50_ms":412.3,"p95_ms":412.3,"p99_ms":412.3,"max_ms":412.3,"budget_ms":300,"budget_ok":false)"),
              std::string::npos);

    // The route takes its budget from the configuration at the time of the request, so a change
    // shows in the next answer.
    process().config.health->api_p95_budget_ms = 500;
    auto r = get("/api/admin/performance");
    EXPECT_EQ(r.body.rfind(R"({"window_seconds":3600,"budget_ms":500,)", 0), 0u) << r.body;
}

// A core row is matched by method and route together. DELETE and PUT share a route here, but only
// PUT is core, so the DELETE samples go to the other list. Three samples are just enough to be
// listed there.
TEST_F(AdminPerformance, OtherMethodOnACoreRouteIsAnOtherRoute) {
    for (int i = 0; i < 3; ++i) push("DELETE", "/api/notes/{note_id}", 50);
    for (int i = 0; i < 3; ++i) push("PUT", "/api/notes/{note_id}", 50);
    auto report = services::admin::build_perf_report(state_->admin->perf_samples, 3600, 300, now_);
    ASSERT_EQ(report.others.size(), 1u);
    EXPECT_EQ(report.others[0].method, "DELETE");
    // Place 3 of the core rows is PUT /api/notes/{note_id}, and it has its own three samples
    // without the DELETE ones.
    EXPECT_EQ(report.core[3].count, 3u);
}

// ---- storage --------------------------------------------------------------------

TEST(StorageQuota, Cases) {
    using services::admin::storage_quota;
    constexpr double gib = 1073741824.0;
    // The quota is given in units of 1024^3 bytes: 20 * 1073741824 = 21474836480.
    EXPECT_EQ(storage_quota(20.0, 0).quota_bytes, 21474836480ull);
    // Zero, a negative number and NaN all mean that there is no quota. Even with 2^40 bytes used
    // the ratio is 0 and the status "ok", so nothing is divided by zero.
    for (double q : {0.0, -3.0, std::nan("")}) {
        auto r = storage_quota(q, 1ull << 40);
        EXPECT_EQ(r.quota_bytes, 0u);
        EXPECT_EQ(r.ratio, 0.0);
        EXPECT_STREQ(r.status, "ok");
    }
    // The limit for "warn" is inclusive: 8 of 10 is exactly 0.8, and one byte less is still "ok".
    EXPECT_STREQ(storage_quota(10.0, static_cast<std::uint64_t>(8 * gib)).status, "warn");
    EXPECT_STREQ(storage_quota(10.0, static_cast<std::uint64_t>(8 * gib) - 1).status, "ok");
    // 19 of 20 is 0.95, which already counts as "critical".
    EXPECT_STREQ(storage_quota(20.0, static_cast<std::uint64_t>(19 * gib)).status, "critical");
    // A quota too large for 64 bits is held at the maximum, since converting such a double to an
    // integer is undefined.
    EXPECT_EQ(storage_quota(1e30, 0).quota_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_DOUBLE_EQ(std::round(storage_quota(3.0, static_cast<std::uint64_t>(gib)).ratio * 10000) / 10000, 0.3333);
}

// These tests take the dates and disk figures they can't predict from the answer itself, and
// compare everything else literally.
class AdminStorage : public test::AdminTest {};

// The first half checks how the upload directory is measured and the exact text of the answer. The
// second adds a file and asks again, to see what becomes of the day's stored snapshot.
TEST_F(AdminStorage, WalkAndSnapshot) {
    fs::path up = process().config.paths->upload_dir;
    fs::create_directories(up / "images" / "2024");
    std::ofstream(up / "root.txt") << std::string(10, 'r');
    std::ofstream(up / "images" / "2024" / "a.png") << std::string(100, 'a');
    fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "big.bin") << std::string(5000, 'b');
    // One link to a directory and one to a file, both leading out of the upload tree. Following
    // either would add 5000 bytes to the expected 110.
    fs::create_directory_symlink(outside, up / "linked");
    fs::create_symlink(outside / "big.bin", up / "big-link.bin");

    auto r = get("/api/admin/storage");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = boost::json::parse(r.body);
    // 10 + 100 bytes in two files. Subdirectories are summed at the first level, the largest
    // first, and files lying directly in the root get an entry of their own. The literal needs the
    // delimiter x because its text contains a parenthesis followed by a quote.
    EXPECT_EQ(boost::json::serialize(j.at("uploads")),
              R"x({"bytes":110,"files":2,"top_dirs":[{"bytes":100,"dir":"images"},{"bytes":10,"dir":"(根目录)"}]})x");
    EXPECT_EQ(j.at("quota_bytes").as_int64(), 21474836480);
    // Looked for in the raw text because the written form matters: 20.0, not 20.
    EXPECT_NE(r.body.find(R"("quota_gb":20.0,"status":"ok")"), std::string::npos);
    // The space used is the database plus the uploads; the free space of the disk plays no part.
    EXPECT_EQ(j.at("used_bytes").as_int64(), j.at("db_bytes").as_int64() + 110);
    EXPECT_EQ(r.body.rfind(R"({"curve":[{"day":")", 0), 0u);
    const auto& point = j.at("curve").at(0);
    const auto num = [&](const boost::json::value& v) { return std::to_string(v.as_int64()); };
    // Rebuilds the whole answer around the figures that vary from run to run. Members stand in
    // alphabetical order here, unlike on the dashboard, and the ratio needs the same float
    // formatting as the route to match digit by digit.
    EXPECT_EQ(r.body, R"({"curve":[{"day":")" + std::string(point.at("day").as_string()) + R"(","db_bytes":)" +
                          num(point.at("db_bytes")) + R"(,"disk_free_bytes":)" + num(point.at("disk_free_bytes")) +
                          R"(,"uploads_bytes":110}],"db_bytes":)" + num(j.at("db_bytes")) + R"(,"disk":{"free_bytes":)" +
                          num(j.at("disk").at("free_bytes")) + R"(,"total_bytes":)" +
                          num(j.at("disk").at("total_bytes")) + R"(},"generated_at":")" +
                          std::string(j.at("generated_at").as_string()) +
                          R"(","quota_bytes":21474836480,"quota_gb":20.0,"status":"ok","uploads":{"bytes":110,"files":2,)"
                          R"x("top_dirs":[{"bytes":100,"dir":"images"},{"bytes":10,"dir":"(根目录)"}]},"usage_ratio":)x" +
                          format_float_py_repr(j.at("usage_ratio").as_double()) + R"(,"used_bytes":)" +
                          num(j.at("used_bytes")) +
                          "}");

    std::ofstream(up / "images" / "b.png") << std::string(1000, 'c');
    auto again = boost::json::parse(get("/api/admin/storage").body);
    // A second request on the same day replaces that day's snapshot instead of adding one, so the
    // curve keeps one point a day. Its uploads are now 10 + 100 + 1000 = 1110.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_snapshots"), 1);
    EXPECT_EQ(scalar("SELECT uploads_bytes FROM storage_snapshots"), 1110);
    const auto& curve = again.at("curve").as_array();
    ASSERT_EQ(curve.size(), 1u);
    EXPECT_EQ(curve.back().at("uploads_bytes").as_int64(), 1110);
}

// A directory that doesn't exist counts as an empty one, and the answer still comes with zeros.
TEST_F(AdminStorage, MissingUploadDirectory) {
    process().config.paths->upload_dir = root_ / "nowhere";
    auto j = boost::json::parse(get("/api/admin/storage").body);
    EXPECT_EQ(boost::json::serialize(j.at("uploads")), R"({"bytes":0,"files":0,"top_dirs":[]})");
}

}  // namespace
}  // namespace pagelark
