/*
 * Checks the health answer and the path of a client error report from raw body to database row.
 * The health tests register one route over a state without a database, with or without a
 * supervisor handle. Report tests cover the parser and clipping alone, then post to a router whose
 * state uses the test database. A report is checked for size, rate and shape before it is
 * answered, and its row is written afterwards, so tests that read rows must wait. A unique trail
 * text usually marks the rows belonging to a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "http/router.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "routers/health.hpp"
#include "server_settings.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/health/client_errors.hpp"
#include "services/health/health_settings.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "state_fwd.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

using namespace pagelark;
using test::call;
using test::TestRequest;
using namespace std::chrono_literals;

namespace {

using ReportRow = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>>;

// The column order must match the ReportRow tuple, which is filled by position. The trailing space
// lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kReportColumns =
    "SELECT kind, version, platform, message, stack, page, trail, user_agent FROM client_errors ";

// Repeats the whole string, so n counts characters even when s takes several bytes: 500 copies of
// a three-byte character make 1,500 bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

Config base_config(std::string_view tag) {
    Config c;
    c.paths->data_dir = std::filesystem::temp_directory_path() / std::string(tag);
    return c;
}

// The default null handle yields a state without a supervisor, for which the health answer has no
// python part. The empty pool suffices because the health route is tested without a database.
std::shared_ptr<AppState> state_without_db(std::shared_ptr<services::PythonSupervisorHandle> sup = nullptr) {
    return test::build_test_app(base_config("plk-health"), {}, db::Pool{}, std::move(sup)).state;
}

// Reports share one peer address unless a test names another, so they also share one rate limit
// window within a test.
TestRequest report(std::string body, std::string peer = "192.0.2.1") {
    return TestRequest("POST", "/api/client-errors").body(std::move(body), "application/json").peer(std::move(peer));
}

class ClientErrors : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        make(true);
    }
    // Builds a new state and router, so a test can call it again to change the switch. The router
    // is replaced before the route is added, which avoids registering the path twice, and state_
    // must already be set because the route receives it. Proxy headers are ignored here, leaving
    // the peer as the address.
    void make(bool enabled) {
        auto& db = test::test_db();
        Config c = base_config(db.unique_name("plk-ce"));
        c.health->client_errors_enabled = enabled;
        c.server->trust_proxy_headers = false;
        state_ = test::build_test_app(c).state;
        router_ = http::Router();
        routers::add_health_client_errors_route(router_, state_);
    }
    std::vector<ReportRow> rows_with_trail(const std::string& trail) {
        auto& db = test::test_db();
        return db.run(db.pool().fetch_all<ReportRow>(std::string(kReportColumns) + "WHERE trail = ? ORDER BY id", trail));
    }
    // The answer can arrive before the insert, so this polls every 20 ms for up to 5 seconds. On
    // timeout it returns whatever it last read, possibly fewer than n rows, and leaves the size
    // check to the caller.
    std::vector<ReportRow> wait_rows(const std::string& trail, std::size_t n = 1) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        auto rows = rows_with_trail(trail);
        while (rows.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            rows = rows_with_trail(trail);
        }
        return rows;
    }
    // Counts the whole table, not just this test's rows, so it only serves to notice a change.
    std::int64_t row_count() {
        auto& db = test::test_db();
        return db.run(db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM client_errors"));
    }

    std::shared_ptr<AppState> state_;
    http::Router router_;
};

}  // namespace

TEST(Health, StandAlone) {
    http::Router router;
    routers::add_health_route(router, state_without_db());
    auto res = call(router, TestRequest("GET", "/api/health"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"status":"ok"})");

    auto head = call(router, TestRequest("HEAD", "/api/health"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto post = call(router, TestRequest("POST", "/api/health"));
    EXPECT_EQ(post.status, 405);
    // HEAD is answered although only the health route was added, and the refusal of POST lists
    // both methods.
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

TEST(Health, SupervisedReport) {
    using services::PythonPhase;
    // The expected restarts are the generation less one, never below zero: generation 3 gives 2,
    // while 1 and 0 both give 0. A pid of 0 is reported as null. The overall status stays "ok"
    // even when python is down.
    struct Case {
        PythonPhase phase;
        bool healthy;
        std::uint64_t generation;
        std::uint32_t pid;
        std::string body;
    } cases[] = {
        {PythonPhase::Up, true, 3, 10240,
         R"({"python":{"generation":3,"healthy":true,"phase":"up","pid":10240,"restarts":2},"status":"ok"})"},
        {PythonPhase::Stopped, false, 0, 0,
         R"({"python":{"generation":0,"healthy":false,"phase":"stopped","pid":null,"restarts":0},"status":"ok"})"},
        // The flag only counts while the phase is up.
        {PythonPhase::Down, true, 1, 0,
         R"({"python":{"generation":1,"healthy":false,"phase":"down","pid":null,"restarts":0},"status":"ok"})"},
        {PythonPhase::Starting, true, 2, 77,
         R"({"python":{"generation":2,"healthy":false,"phase":"starting","pid":77,"restarts":1},"status":"ok"})"},
        {PythonPhase::Up, false, 1, 5,
         R"({"python":{"generation":1,"healthy":false,"phase":"up","pid":5,"restarts":0},"status":"ok"})"},
    };
    for (const auto& c : cases) {
        // The call returns a variant, and std::get throws if it holds something other than the
        // handle, which fails the test at once.
        auto sup = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(services::create_kill_on_close_job(
            {}, services::build_supervisor_http_client(test::test_runtime())));
        // The published status carries the phase, health flag and generation. The generation and
        // child pid are also set on the handle itself, and the pid in the answer can only come
        // from there.
        services::publish_python_status(*sup, {c.phase, c.healthy, c.generation, 0});
        sup->generation = c.generation;
        sup->child_pid = c.pid;
        // The route is bound to one state when it is added, so each case needs its own router.
        http::Router router;
        routers::add_health_route(router, state_without_db(sup));
        EXPECT_EQ(call(router, TestRequest("GET", "/api/health")).body, c.body);
    }
}

TEST(ClientErrorReport, ParseTable) {
    // Whitespace around the object is accepted, but other trailing text is not. Unknown keys may
    // hold nested values, while a known field must be a string, and even null is refused. A
    // repeated key is refused whether it is known or not, so no report depends on which of two
    // values wins.
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {"{}", true},
        {R"({"message":"x","extra":{"a":[1,{"b":null}]}})", true},
        {" \t\r\n{\"kind\":\"boundary\"} \n", true},
        {R"({"message":"a\u00e9\ud83d\ude00"})", true},
        {"", false},
        {"   ", false},
        {"[]", false},
        {R"(["error"])", false},
        {R"("error")", false},
        {"null", false},
        {R"({"message":null})", false},
        {R"({"message":123})", false},
        {R"({"message":true})", false},
        {R"({"message":["x"]})", false},
        {R"({"message":{"x":"y"}})", false},
        {R"({"message":"a","message":"b"})", false},
        {R"({"extra":1,"extra":2})", false},
        {R"({"message":"x"} x)", false},
        {R"({"message":"x"}{})", false},
        {R"({"message":"x",})", false},
        {"{\"message\":\"\xff\"}", false},  // not UTF-8
        {R"({"message":"x"} // c)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(services::parse_client_error_report(c.body).has_value(), c.ok) << c.body;
    }
    auto parsed = services::parse_client_error_report(R"({"ua":"UA","stack":"  s  ","kind":"rejection"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, "rejection");
    EXPECT_EQ(parsed->ua, "UA");
    EXPECT_EQ(parsed->stack, "  s  ");  // not trimmed
    // A report without a kind still parses and takes the default, so callers need not handle a
    // missing kind.
    EXPECT_EQ(services::parse_client_error_report("{}")->kind, services::default_error_kind());
}

TEST(ClientErrorReport, ClipField) {
    // Empty text becomes no value, which is how an empty field ends up as NULL in the table. A
    // limit of 0 has the same result, because nothing is left after the cut.
    EXPECT_EQ(services::clip_report_field("", 10), std::nullopt);
    EXPECT_EQ(services::clip_report_field("abc", 10), "abc");
    // The limit counts characters, not bytes: two of these characters take six bytes, and none is
    // split in the middle.
    EXPECT_EQ(services::clip_report_field("错误报告", 2), "错误");
    EXPECT_EQ(services::clip_report_field("abc", 0), std::nullopt);
}

TEST_F(ClientErrors, ValidationAnswers) {
    const std::string bad = R"({"detail":"无效的错误上报格式"})";
    const std::string too_long = R"({"detail":"上报字段超过长度上限"})";
    // The cases sit at or just past the limits: 24 for kind, 500 for message, 32 for version, 16
    // for platform, 200 for page and ua, 1,000 for trail and 6,000 for stack. Lengths are in
    // characters, so 500 three-byte characters pass. A field that is too long is refused rather
    // than clipped. The table's 16 requests come from one address and stay below its limit of 60.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"", 422, bad},
        {R"({"message":null})", 422, bad},
        {R"({"message":123})", 422, bad},
        {R"({"message":"a","message":"b"})", 422, bad},
        {R"({"kind":")" + repeat("k", 25) + R"("})", 422, too_long},  // refused, not normalised
        {R"({"kind":")" + repeat("k", 24) + R"("})", 200, R"({"ok":true})"},
        {R"({"message":")" + repeat("消", 500) + R"("})", 200, R"({"ok":true})"},
        {R"({"message":")" + repeat("m", 501) + R"("})", 422, too_long},
        {R"({"version":")" + repeat("v", 33) + R"("})", 422, too_long},
        {R"({"platform":")" + repeat("p", 17) + R"("})", 422, too_long},
        {R"({"page":")" + repeat("p", 201) + R"("})", 422, too_long},
        {R"({"trail":")" + repeat("t", 1001) + R"("})", 422, too_long},
        {R"({"ua":")" + repeat("u", 201) + R"("})", 422, too_long},
        {R"({"stack":")" + repeat("s", 6001) + R"("})", 422, too_long},
        {R"({"stack":")" + repeat("s", 6000) + R"("})", 200, R"({"ok":true})"},
        {R"({"message":"x","extra":{"a":1}})", 200, R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        auto res = call(router_, report(c.body));
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 60);
        EXPECT_EQ(res.body, c.answer) << c.body.substr(0, 60);
    }
}

TEST_F(ClientErrors, SizeLimits) {
    // The route's own limit, before the handler.
    std::string exact = "{}" + std::string(16384 - 2, ' ');
    // Two bytes of JSON and 16,382 spaces make exactly 16,384 bytes. The limit is inclusive, and
    // one more space tips it over.
    EXPECT_EQ(call(router_, report(exact)).status, 200);
    auto over = call(router_, report(exact + " "));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, http::kBodyLimitMessage);

    // A stack of 6,000 Chinese characters is 18,000 bytes: refused by size.
    EXPECT_EQ(call(router_, report(R"({"stack":")" + repeat("栈", 6000) + R"("})")).status, 413);

    // A declared length over the limit is refused by the handler itself.
    struct Case {
        // The body is always the two bytes {}, so only the header can cause a refusal. A leading
        // plus is read as a number, which makes +99999 too large. Text, a negative number and a
        // value too big to parse are ignored instead of refused, and the small body is then
        // accepted.
        std::string content_length;
        int status;
    } cases[] = {{"16385", 413}, {"+99999", 413}, {"16384", 200}, {"abc", 200}, {"-1", 200}, {"99999999999999999999", 200}};
    for (const auto& c : cases) {
        http::Request req = report("{}");
        req.headers.set("content-length", c.content_length);
        auto res = call(router_, std::move(req));
        EXPECT_EQ(res.status, c.status) << c.content_length;
        // This text differs from the route limit's message above, which shows that the handler
        // gave the answer.
        if (c.status == 413) EXPECT_EQ(res.body, R"({"detail":"payload too large"})");
    }
}

TEST_F(ClientErrors, RateLimitPerAddress) {
    // No peer at all: the key falls back to "unknown"; malformed reports count too.
    for (int i = 0; i < 60; ++i) {
        // Odd turns send a valid report and even turns a malformed one, 30 of each. If malformed
        // reports were not counted, the 61st request below would still be accepted.
        auto body = i % 2 ? std::string("{}") : std::string("not json");
        auto res = call(router_, TestRequest("POST", "/api/client-errors").body(body, "text/plain"));
        ASSERT_EQ(res.status, i % 2 ? 200 : 422) << i;
    }
    auto refused = call(router_, TestRequest("POST", "/api/client-errors").body("{}"));
    EXPECT_EQ(refused.status, 429);
    // The header must exist before it is dereferenced below. The message has to quote the same
    // number of seconds as the header.
    ASSERT_TRUE(refused.header("retry-after"));
    EXPECT_EQ(refused.body,
              R"({"detail":"操作过于频繁，请 )" + std::string(*refused.header("retry-after")) + R"( 秒后重试"})");
    // Another address is not affected; forwarded-for is not trusted here.
    EXPECT_EQ(call(router_, report("{}", "192.0.2.50")).status, 200);
    // The forwarded address is ignored, so this request still falls under the used-up "unknown"
    // key.
    EXPECT_EQ(call(router_, TestRequest("POST", "/api/client-errors").body("{}").header("x-forwarded-for", "1.1.1.1"))
                  .status,
              429);
}

// The reports' part of the windows full of addresses that reported within
// the window: fresh addresses taking turns, two reports each, get no more
// rows written than the newcomers' shared window holds (8 times the 60 per
// 600 s), however many they are.
TEST_F(ClientErrors, AddressesTakingTurnsPastAFullPartWriteTheSharedWindowAlone) {
    Process& process = process_of(*state_);
    // With the clock pinned, windows age only through the advance calls below, however long the
    // test really takes.
    process.clock.pin(Clock::time_point(std::chrono::seconds(1'714'521'600)));
    auto& limiter = *process.rate_limiter;
    // Splitting the index over two groups gives each index its own address text: 65537 becomes
    // 2001:db8:1:1::1.
    auto fill = [](std::size_t i) {
        return services::address_limit_key("client-errors", "2001:db8:" + std::to_string(i / 65536) + ":" +
                                                                std::to_string(i % 65536) + "::1");
    };
    // The bound and the starting count are taken before filling, so keys already in the limiter
    // are not mistaken for those added here.
    const std::size_t part = limiter.part_bound(fill(0));
    const std::size_t before = limiter.key_count();
    std::vector<std::string> held;
    // Some calls add no key because their shard is already full, so more than part attempts may be
    // needed. The cap of 4 * part ends the loop even if the part never fills, and the assertion
    // after it then reports that.
    for (std::size_t i = 0; limiter.key_count() - before < part && i < 4 * part; ++i) {
        const std::size_t had = limiter.key_count();
        limiter.count(fill(i), 60, 600);
        // Only a key that raised the count got its own window, and only those may be used again
        // below. Reusing another key would draw on the shared window.
        if (limiter.key_count() > had) held.push_back(fill(i));
    }
    ASSERT_EQ(held.size(), part);
    // The fill's calls that found their shard full spent the shared window:
    // its windows, used again, outlast those stamps.
    process.clock.advance(300s);
    // A second use at 300 s must be allowed for each held key. It gives the windows a newer stamp,
    // so they remain occupied when the first stamps expire.
    for (const auto& key : held) ASSERT_EQ(limiter.count(key, 60, 600), std::nullopt);
    // The total is now 601 s, just past the 600 s window. Stamps from the fill have expired, while
    // those made at 300 s are 301 s old and still count. The part is therefore full and the shared
    // window is empty.
    process.clock.advance(301s);
    constexpr std::int64_t kShared = 60 * 8;

    auto& db = test::test_db();
    const std::string trail = db.unique_name("turns");
    constexpr int kAddresses = 300;
    std::map<int, int> answers;
    // Each address sends only two reports, far below its own limit of 60, so a refusal here must
    // come from the shared window. The 600 requests split into 480 accepted and 120 refused. Index
    // 299 becomes 198.18.1.43.
    for (int a = 0; a < kAddresses; ++a)
        for (int n = 0; n < 2; ++n)
            ++answers[call(router_, report(R"({"trail":")" + trail + "\"}", "198.18." + std::to_string(a / 256) +
                                                                                 "." + std::to_string(a % 256)))
                          .status];
    EXPECT_EQ(answers[200], kShared);
    EXPECT_EQ(answers[429], 2 * kAddresses - kShared);
    // The inserts run after their answers (a flood's past their own bound are
    // dropped): the rows once they stop coming.
    auto rows = rows_with_trail(trail).size();
    // Waits at most 5 seconds in steps of 100 ms and stops when two readings in a row agree. A
    // reading of zero does not count as settled, since the first insert may not have run yet.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = rows_with_trail(trail).size();
        if (now == rows && now > 0) break;
        rows = now;
    }
    EXPECT_GT(rows, 0u);
    // Only an upper bound can be checked, because an accepted report's insert may be dropped in a
    // flood.
    EXPECT_LE(rows, static_cast<std::size_t>(kShared));
}

TEST_F(ClientErrors, RowsWritten) {
    auto& db = test::test_db();
    std::string tag = db.unique_name("trail");
    // Each row lists the columns expected for its fields, with the trail filled in later. Kinds
    // outside the accepted set, including "Error" with a capital and the empty string, are stored
    // as "error". Fields that were not sent must be NULL, and the spaces around the stack must
    // survive.
    struct Case {
        std::string fields;
        ReportRow row;
    } cases[] = {
        {R"("kind":"warning","message":"x")", {"error", {}, {}, "x", {}, {}, tag, {}}},
        {R"("kind":"blank-screen")", {"blank-screen", {}, {}, {}, {}, {}, tag, {}}},
        {R"("kind":"Error")", {"error", {}, {}, {}, {}, {}, tag, {}}},
        {R"("kind":"")", {"error", {}, {}, {}, {}, {}, tag, {}}},
        {R"("kind":"rejection","version":"1.2.3","platform":"web","message":"出错了","stack":" at f ","page":"/RidiZizo/#/n/1","ua":"Mozilla")",
         {"rejection", "1.2.3", "web", "出错了", " at f ", "/RidiZizo/#/n/1", tag, "Mozilla"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index gives each case its own trail, so wait_rows cannot pick up the row of an
        // earlier case.
        std::string trail = tag + "-" + std::to_string(i);
        auto want = cases[i].row;
        // Position 6 is the trail column in both ReportRow and kReportColumns. Changing their
        // order means changing this index too.
        std::get<6>(want) = trail;
        std::string body = "{" + cases[i].fields + R"(,"trail":")" + trail + "\"}";
        ASSERT_EQ(call(router_, report(body)).status, 200) << body;
        auto rows = wait_rows(trail);
        ASSERT_EQ(rows.size(), 1u) << body;
        EXPECT_EQ(rows[0], want) << body;
    }

    // {} alone: kind "error" and NULL everywhere else.
    auto before = row_count();
    ASSERT_EQ(call(router_, TestRequest("POST", "/api/client-errors").body("{}", "text/plain")).status, 200);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (row_count() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Takes the newest row as the one just written, which holds as long as nothing else inserts
    // reports at the same moment.
    auto last = db.run(db.pool().fetch_one<ReportRow>(std::string(kReportColumns) + "ORDER BY id DESC LIMIT 1"));
    EXPECT_EQ(last, ReportRow("error", {}, {}, {}, {}, {}, {}, {}));
}

TEST_F(ClientErrors, BodyReadWhateverTheContentType) {
    auto& db = test::test_db();
    std::string trail = db.unique_name("ctype");
    std::string body = R"({"message":"m","trail":")" + trail + "\"}";
    http::Request no_type = TestRequest("POST", "/api/client-errors").peer("192.0.2.9");
    // Setting the body directly, not through the request builder, leaves the request without a
    // content type.
    no_type.body = body;
    EXPECT_EQ(call(router_, std::move(no_type)).status, 200);
    EXPECT_EQ(call(router_, TestRequest("POST", "/api/client-errors").body(body, "text/plain").peer("192.0.2.9")).status,
              200);
    // Both requests use the same trail, so finding two rows shows that neither body was ignored.
    EXPECT_EQ(wait_rows(trail, 2).size(), 2u);
}

TEST_F(ClientErrors, SwitchedOffStoresNothing) {
    // Replaces the enabled state and router that SetUp built.
    make(false);
    auto& db = test::test_db();
    std::string trail = db.unique_name("off");
    EXPECT_EQ(call(router_, report(R"({"trail":")" + trail + "\"}")).body, R"({"ok":true})");
    // Switching storage off does not skip validation: a malformed report is still refused.
    EXPECT_EQ(call(router_, report(R"({"message":1})")).status, 422);
    // A missing row cannot be waited for, so this pause gives a stray insert time to appear before
    // the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(rows_with_trail(trail).empty());
}
