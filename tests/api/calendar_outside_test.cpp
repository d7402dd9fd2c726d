#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "services/calendar/calendar_state.hpp"
#include "services/fetch/guard.hpp"
#include "state.hpp"
#include "support/calendar_app.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fetch = services::fetch;

CalendarApp& app() { return calendar_app(); }

FakeReply json_reply(std::string body, int status = 200) {
    return FakeHttpServer::reply(status, std::move(body), "application/json");
}

std::string detail(std::string_view message) { return R"({"detail":")" + std::string(message) + "\"}"; }

std::size_t requests_to(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : app().site->requests())
        if (r.target.starts_with(prefix)) ++n;
    return n;
}

const FakeRequest& last_request() {
    static FakeRequest last;
    last = app().site->requests().back();
    return last;
}

TEST(CalendarWeather, QueryChecks) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    EXPECT_EQ(app().send_anonymous("GET", "/api/calendar/weather?lat=1&lon=2").status, 401);
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 422, detail("缺少必填参数 lat")},
        {"?lon=1", 422, detail("缺少必填参数 lat")},
        {"?lat=abc&lon=1", 422, detail("lat 必须是数字")},
        {"?lat=&lon=1", 422, detail("lat 必须是数字")},
        {"?lat=1", 422, detail("缺少必填参数 lon")},
        {"?lat=91&lon=abc", 422, detail("lon 必须是数字")},
        {"?lat=nan&lon=1", 422, detail("lat 需在 -90~90 之间")},
        {"?lat=-90.5&lon=1", 422, detail("lat 需在 -90~90 之间")},
        {"?lat=1&lon=inf", 422, detail("lon 需在 -180~180 之间")},
        {"?lat=1&lon=180.01", 422, detail("lon 需在 -180~180 之间")},
        {"?lat=1&lat=2&lon=3", 400, "Failed to deserialize query string: duplicate field `lat`"},
    };
    for (const auto& c : cases) {
        auto r = app().send("GET", "/api/calendar/weather" + c.query, u);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    EXPECT_EQ(requests_to("/v1/forecast"), 0u);
}

TEST(CalendarWeather, ForecastQueryShapeAndCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    app().serve([](const FakeRequest& req) {
        if (req.target.find("latitude=0.0&") != std::string::npos) return json_reply(R"({"daily":null})");
        if (req.target.find("latitude=12.0&") != std::string::npos) return json_reply("[1]");
        if (req.target.find("latitude=13.0&") != std::string::npos) return json_reply("{oops");
        if (req.target.find("latitude=14.0&") != std::string::npos) return json_reply("{}", 503);
        if (req.target.find("latitude=15.0&") != std::string::npos) {
            return json_reply(R"({"daily":")" + std::string(1 << 20, 'x') + R"("})");
        }
        if (req.target.find("latitude=16.0&") != std::string::npos) {
            return FakeReply{{"HTTP/1.1 302 Found\r\nlocation: /v1/forecast?latitude=31.2&longitude=121.5&moved=1\r\n"
                              "content-length: 0\r\nconnection: close\r\n\r\n"}};
        }
        return json_reply(R"({"timezone":"Asia/Shanghai","extra":1,"daily":{"time":["2024-05-01"],"b":-0.0,"a":[1.5,2]}})");
    });
    const std::string shaped = R"({"daily":{"a":[1.5,2],"b":-0.0,"time":["2024-05-01"]},"timezone":"Asia/Shanghai"})";
    auto first = app().send("GET", "/api/calendar/weather?lat=31.25&lon=121.46", u);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(first.body, shaped);
    const auto& req = last_request();
    EXPECT_EQ(req.target,
              "/v1/forecast?latitude=31.2&longitude=121.5&daily=weather_code%2Ctemperature_2m_max%2Ctemperature_2m_min"
              "%2Cprecipitation_probability_max&timezone=auto&forecast_days=4");
    EXPECT_FALSE(req.headers.get("user-agent"));

    // Same tenth of a degree: from the cache, until the entry is 30 minutes old.
    auto before = requests_to("/v1/forecast");
    EXPECT_EQ(app().send("GET", "/api/calendar/weather?lat=%2031.2%20&lon=121.54", u).body, shaped);
    EXPECT_EQ(requests_to("/v1/forecast"), before);
    app().state->calendar->clock.advance(1801s);
    EXPECT_EQ(app().send("GET", "/api/calendar/weather?lat=31.2&lon=121.5", u).body, shaped);
    EXPECT_EQ(requests_to("/v1/forecast"), before + 1);

    auto zero = app().send("GET", "/api/calendar/weather?lat=-0.04&lon=-0.04", u);
    EXPECT_EQ(zero.body, R"({"daily":{},"timezone":null})");
    EXPECT_NE(last_request().target.find("latitude=0.0&longitude=0.0&"), std::string::npos);
    EXPECT_EQ(app().send("GET", "/api/calendar/weather?lat=12&lon=1", u).body, R"({"daily":{},"timezone":null})");
    EXPECT_EQ(app().send("GET", "/api/calendar/weather?lat=16&lon=1", u).body, shaped);  // redirect followed

    struct Failure {
        std::string lat;
        std::string message;
    } failures[] = {
        {"13", "天气服务响应解析失败"},
        {"14", "天气服务返回 503"},
        {"15", "天气服务响应解析失败"},  // past the 1 MiB cap
    };
    for (const auto& f : failures) {
        auto target = "/api/calendar/weather?lat=" + f.lat + "&lon=1";
        auto r = app().send("GET", target, u);
        EXPECT_EQ(r.status, 502) << f.lat;
        EXPECT_EQ(r.body, detail(f.message));
        auto calls = app().site_requests();
        EXPECT_EQ(app().send("GET", target, u).body, detail(f.message));  // replayed
        EXPECT_EQ(app().site_requests(), calls);
    }
    app().state->calendar->clock.advance(301s);
    auto calls = app().site_requests();
    EXPECT_EQ(app().send("GET", "/api/calendar/weather?lat=14&lon=1", u).status, 502);
    EXPECT_EQ(app().site_requests(), calls + 1);
}

// Cut at 8 s, not at the stall's end 30 s on: bounded by the same request
// to a service that fails at once, and the 8 s.
TEST(CalendarWeather, StalledServiceIsCutAtEightSeconds) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    app().serve([](const FakeRequest&) { return json_reply("{}", 503); });
    TestResponse r;
    const auto alone = time_of([&] { r = app().send("GET", "/api/calendar/weather?lat=43&lon=43", u); });
    EXPECT_EQ(r.body, detail("天气服务返回 503"));
    app().serve([](const FakeRequest&) {
        auto r = json_reply("{}");
        r.pauses = {30s};
        return r;
    });
    const auto took = time_of([&] { r = app().send("GET", "/api/calendar/weather?lat=44&lon=44", u); });
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, detail("天气服务请求失败"));
    EXPECT_TRUE(at_least(took, 7900ms));
    EXPECT_TRUE(at_most_alone_plus(took, alone + 8s, 2s));
}

TEST(CalendarWeather, RateLimitCountsCachedAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    app().serve([](const FakeRequest&) { return json_reply(R"({"daily":{}})"); });
    for (int i = 0; i < 120; ++i) ASSERT_EQ(app().send("GET", "/api/calendar/weather?lat=50&lon=50", u).status, 200) << i;
    auto refused = app().send("GET", "/api/calendar/weather?lat=50&lon=50", u);
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.header("retry-after"));
}

TEST(CalendarGeocode, SearchShapeChecksAndCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    app().serve([](const FakeRequest& req) {
        if (req.target.find("name=none") != std::string::npos) return json_reply(R"({"generationtime_ms":1})");
        std::string results;
        for (int i = 0; i < 10; ++i) {
            results += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","latitude":31.2,"longitude":121)" +
                       (i ? R"(,"admin1":"a","country":"中国")" : "") + R"(,"id":7})";
        }
        return json_reply(R"({"results":[)" + results + "]}");
    });
    struct Case {
        std::string q;
        std::string message;
    } cases[] = {
        {"", "q 长度需在 1~64 字符之间"},
        {std::string(65, 'x'), "q 长度需在 1~64 字符之间"},
        {"%20%20%20", "城市名不能为空"},
        {"%E3%80%80", "城市名不能为空"},
    };
    for (const auto& c : cases) {
        auto r = app().send("GET", "/api/calendar/weather/geocode?q=" + c.q, u);
        EXPECT_EQ(r.status, 422) << c.q;
        EXPECT_EQ(r.body, detail(c.message));
    }
    EXPECT_EQ(app().send("GET", "/api/calendar/weather/geocode", u).body, detail("缺少必填参数 q"));

    auto r = app().send("GET", "/api/calendar/weather/geocode?q=+%E4%B8%8A%E6%B5%B7+a%2Cb+", u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_request().target, "/geo/v1/search?name=%E4%B8%8A%E6%B5%B7+a%2Cb&count=8&language=zh&format=json");
    std::string expect = R"({"results":[{"admin1":null,"country":null,"latitude":31.2,"longitude":121,"name":"n0"})";
    for (int i = 1; i < 8; ++i) {
        expect += R"(,{"admin1":"a","country":"中国","latitude":31.2,"longitude":121,"name":"n)" + std::to_string(i) + "\"}";
    }
    EXPECT_EQ(r.body, expect + "]}");
    // The trimmed text is the key.
    auto calls = app().site_requests();
    EXPECT_EQ(app().send("GET", "/api/calendar/weather/geocode?q=%E4%B8%8A%E6%B5%B7+a%2Cb", u).body, r.body);
    EXPECT_EQ(app().site_requests(), calls);
    EXPECT_EQ(app().send("GET", "/api/calendar/weather/geocode?q=none", u).body, R"({"results":[]})");
}

TEST(CalendarHolidays, YearsFilesAndTheDayLongCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    struct Case {
        std::string year;
        std::string message;
    } cases[] = {
        {"1999", "year 需在 2000~2100 之间"}, {"2101", "year 需在 2000~2100 之间"},
        {"2026.0", "year 必须是整数"},      {"2026a", "year 必须是整数"},
        {"", "year 必须是整数"},            {"%2B", "year 必须是整数"},
        {"99999999999", "year 必须是整数"}, {"-2147483649", "year 必须是整数"},
    };
    for (const auto& c : cases) {
        auto r = app().send("GET", "/api/calendar/holidays?year=" + c.year, u);
        EXPECT_EQ(r.status, 422) << c.year;
        EXPECT_EQ(r.body, detail(c.message)) << c.year;
    }
    EXPECT_EQ(app().send("GET", "/api/calendar/holidays", u).body, detail("缺少必填参数 year"));

    app().write_holidays(2026, R"({"year":2026,"days":[{"name":"元旦","date":"2026-01-01","isOffDay":true}]})");
    const std::string answer = R"({"days":[{"date":"2026-01-01","isOffDay":true,"name":"元旦"}],"year":2026})";
    for (std::string y : {"%202026%20", "%2B2026", "2026"}) {
        auto r = app().send("GET", "/api/calendar/holidays?year=" + y, u);
        EXPECT_EQ(r.status, 200) << y;
        EXPECT_EQ(r.body, answer);
    }
    app().write_holidays(2000, "[]");
    EXPECT_EQ(app().send("GET", "/api/calendar/holidays?year=2000", u).body, R"({"days":[],"year":2000})");

    // A missing year stays missing for a day, even once its file appears.
    app().write_holidays(2027, std::nullopt);
    auto missing = app().send("GET", "/api/calendar/holidays?year=%2B2027", u);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, detail("2027 年节假日安排尚未发布"));
    app().write_holidays(2027, R"({"days":[]})");
    EXPECT_EQ(app().send("GET", "/api/calendar/holidays?year=2027", u).status, 404);

    // A broken file is retried on every request.
    app().write_holidays(2028, "{broken");
    for (int i = 0; i < 2; ++i) {
        auto r = app().send("GET", "/api/calendar/holidays?year=2028", u);
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, detail("节假日数据文件损坏"));
    }
    app().write_holidays(2028, R"({"days":[]})");
    EXPECT_EQ(app().send("GET", "/api/calendar/holidays?year=2028", u).body, R"({"days":[],"year":2028})");

    app().state->calendar->clock.advance(86401s);
    EXPECT_EQ(app().send("GET", "/api/calendar/holidays?year=2027", u).body, R"({"days":[],"year":2027})");
}

// ---- feeds -----------------------------------------------------------------------

const std::string kFeed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

FakeReply feed_reply(std::string body, int status = 200) {
    return FakeHttpServer::reply(status, std::move(body), "text/calendar");
}

std::string ics_body(const std::string& url) { return R"({"url":")" + url + "\"}"; }

TEST(CalendarFeeds, HandlerChecks) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    EXPECT_EQ(app().send_anonymous("GET", "/api/calendar/ics?url=http://feed.test/").status, 401);
    struct Case {
        std::string method;
        std::string target_or_body;
        int status;
        std::string detail;
    } cases[] = {
        {"GET", "", 422, "缺少必填参数 url"},
        {"GET", "?url=http://", 422, "url 长度需在 8~2048 字符之间"},
        {"GET", "?url=%20http:/a%20", 400, "订阅地址长度不合法"},
        {"GET", "?url=http://" + std::string(2042, 'a'), 422, "url 长度需在 8~2048 字符之间"},
        {"POST", "{", 422, "请求体必须是合法 JSON"},
        {"POST", "[]", 422, "请求体必须是对象"},
        {"POST", R"({"url":12345678})", 422, "缺少必填字段 url"},
        {"POST", R"({"url":null})", 422, "缺少必填字段 url"},
        {"POST", R"({"link":"http://feed.test/"})", 422, "缺少必填字段 url"},
        {"POST", R"({"url":"http://"})", 422, "url 长度需在 8~2048 字符之间"},
    };
    for (const auto& c : cases) {
        auto r = c.method == "GET" ? app().send("GET", "/api/calendar/ics" + c.target_or_body, u)
                                   : app().send("POST", "/api/calendar/ics", u, c.target_or_body);
        EXPECT_EQ(r.status, c.status) << c.target_or_body;
        EXPECT_EQ(r.body, detail(c.detail)) << c.target_or_body;
    }
}

TEST(CalendarFeeds, AddressRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto& guard = *app().state->fetch_guard;
    guard.set_resolver([](const std::string& host) -> std::optional<std::vector<fetch::IpAddress>> {
        if (host == "lan.example") return std::vector{*fetch::parse_ip_address("192.168.1.20")};
        if (host == "mixed.example") {
            return std::vector{*fetch::parse_ip_address("8.8.8.8"), *fetch::parse_ip_address("10.0.0.1")};
        }
        if (host == "odd.example") return std::vector{*fetch::parse_ip_address("192.0.0.100")};
        if (host == "six-to-four.example") return std::vector{*fetch::parse_ip_address("2002::1")};
        return std::nullopt;
    });
    const std::string internal = "订阅地址不允许指向内网/本机地址";
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {"http://127.0.0.1/cal.ics", internal},
        {"http://[::1]/cal.ics", internal},
        {"http://[::ffff:10.0.0.1]/cal.ics", internal},
        {"http://0x7f.1/cal.ics", internal},
        {"http://lan.example/cal.ics", internal},
        {"http://mixed.example/cal.ics", internal},
        {"http://odd.example/cal.ics", internal},
        {"http://six-to-four.example/cal.ics", internal},
        {"http://nowhere.example/cal.ics", "订阅地址无法解析"},
        {"ftp://feed.test/cal.ics", "订阅地址需以 http:// 或 https:// 开头"},
        {"file:///etc/hosts", "订阅地址需以 http:// 或 https:// 开头"},
        {"http://me:secret@feed.test/cal.ics", "订阅地址不能包含用户名或密码"},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/calendar/ics", u, ics_body(c.url));
        EXPECT_EQ(r.status, 400) << c.url;
        EXPECT_EQ(r.body, detail(c.message)) << c.url;
        // Stored as a failure: the repeat is a 502 with the same text.
        auto again = app().send("GET", "/api/calendar/ics?url=" + c.url, u);
        EXPECT_EQ(again.status, 502) << c.url;
        EXPECT_EQ(again.body, detail(c.message)) << c.url;
    }
    guard.set_resolver(nullptr);
}

TEST(CalendarFeeds, PassThroughAndRefusedAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    const std::string mib(1 << 20, 'x');
    app().serve([&](const FakeRequest& req) {
        const auto& t = req.target;
        if (t == "/ok.ics") return feed_reply(kFeed);
        if (t == "/bom.ics") return feed_reply("\xEF\xBB\xBF\xEF\xBB\xBF" + kFeed);
        if (t == "/moved.ics") {
            return FakeReply{{"HTTP/1.1 301 Moved\r\nlocation: /ok.ics\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"}};
        }
        if (t == "/gone.ics") return feed_reply("no", 404);
        if (t == "/exact.ics") return feed_reply(kFeed + mib.substr(kFeed.size()));
        if (t == "/big.ics") return feed_reply(kFeed + mib.substr(kFeed.size()) + "x");
        if (t == "/lower.ics") return feed_reply("begin:vcalendar\r\n");
        if (t == "/late.ics") return feed_reply(std::string(486, ' ') + "BEGIN:VCALENDAR");
        if (t == "/bad-utf8.ics") return feed_reply(kFeed + "\xFF");
        return feed_reply("none", 404);
    });
    auto ok = app().send("GET", "/api/calendar/ics?url=%20http://feed.test/ok.ics%20", u);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("content-type").value_or(""), "text/calendar; charset=utf-8");
    EXPECT_EQ(ok.body, kFeed);
    const auto& req = last_request();
    EXPECT_EQ(req.headers.get("user-agent").value_or(""), "Pagelark/1.0 (calendar subscription)");
    EXPECT_EQ(req.headers.get("accept").value_or(""), "text/calendar, text/plain, */*");
    EXPECT_FALSE(req.headers.get("accept-encoding"));
    // Cached for the user: the same trimmed URL by POST makes no request.
    auto calls = app().site_requests();
    EXPECT_EQ(app().send("POST", "/api/calendar/ics", u, ics_body("http://feed.test/ok.ics")).body, kFeed);
    EXPECT_EQ(app().site_requests(), calls);

    EXPECT_EQ(app().send("GET", "/api/calendar/ics?url=http://feed.test/bom.ics", u).body, kFeed);
    auto exact = app().send("GET", "/api/calendar/ics?url=http://feed.test/exact.ics", u);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), std::size_t(1) << 20);
    EXPECT_EQ(app().send("GET", "/api/calendar/ics?url=http://feed.test/bad-utf8.ics", u).body, kFeed + "\uFFFD");

    struct Case {
        std::string path;
        int status;
        std::string detail;
    } cases[] = {
        {"/moved.ics", 400, "订阅地址不允许重定向"},
        {"/gone.ics", 502, "订阅源返回 404"},
        {"/big.ics", 413, "订阅内容过大（上限 1MB）"},
        {"/lower.ics", 422, "订阅源不是有效的 ICS 日历"},
        {"/late.ics", 422, "订阅源不是有效的 ICS 日历"},
    };
    for (const auto& c : cases) {
        auto url = "http://feed.test" + c.path;
        auto before = app().site_requests();
        auto r = app().send("GET", "/api/calendar/ics?url=" + url, u);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, detail(c.detail)) << c.path;
        EXPECT_EQ(app().site_requests(), before + 1) << c.path;  // a redirect is not followed
        auto again = app().send("POST", "/api/calendar/ics", u, ics_body(url));
        EXPECT_EQ(again.status, 502) << c.path;
        EXPECT_EQ(again.body, detail(c.detail)) << c.path;
        EXPECT_EQ(app().site_requests(), before + 1) << c.path;
    }
    // Another user has cache entries of their own.
    auto other = app().user();
    auto before = app().site_requests();
    EXPECT_EQ(app().send("GET", "/api/calendar/ics?url=http://feed.test/gone.ics", other).body, detail("订阅源返回 404"));
    EXPECT_EQ(app().send("GET", "/api/calendar/ics?url=http://feed.test/ok.ics", other).body, kFeed);
    EXPECT_EQ(app().site_requests(), before + 2);
}

TEST(CalendarFeeds, RebindingResolverNeverReachesThePrivateAddress) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    app().serve([](const FakeRequest&) { return feed_reply(kFeed); });
    auto calls = std::make_shared<std::atomic<int>>(0);
    app().state->fetch_guard->set_resolver([calls](const std::string&) -> std::optional<std::vector<fetch::IpAddress>> {
        if ((*calls)++ == 0) return std::vector{*fetch::parse_ip_address("198.51.101.7")};
        return std::vector{*fetch::parse_ip_address("127.0.0.1")};
    });
    auto before = app().site_requests();
    auto r = app().send("GET", "/api/calendar/ics?url=http://rebind.example:" + std::to_string(app().site->port()) + "/a.ics", u);
    app().state->fetch_guard->set_resolver(nullptr);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, detail("订阅拉取失败"));
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(app().site_requests(), before);
}

}  // namespace
}  // namespace pagelark::test
