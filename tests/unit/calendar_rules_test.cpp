#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "error.hpp"
#include "services/calendar/document.hpp"
#include "services/calendar/event_checks.hpp"
#include "services/calendar/feeds.hpp"
#include "services/calendar/holidays.hpp"
#include "services/calendar/ttl_cache.hpp"
#include "services/calendar/weather.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::object;
using boost::json::value;

value parse(std::string_view text) { return boost::json::parse(text); }
std::string write(const value& v) { return serialize_calendar_document(v); }

// The refusal's message, or "" when the checks pass.
std::string validate(std::string_view body, EventMode mode) {
    try {
        auto clean = validate_calendar_event(parse(body).as_object(), mode);
        if (mode == EventMode::Create) check_calendar_event_dates(clean);
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 422);
        return e.text();
    }
    return "";
}

std::string dates(std::string_view event) {
    try {
        check_calendar_event_dates(parse(event).as_object());
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 422);
        return e.text();
    }
    return "";
}

constexpr auto kCreate = EventMode::Create;
constexpr auto kUpdate = EventMode::Update;

TEST(CalendarEventChecks, MessagesOfEachMember) {
    std::string t200, t201;
    for (int i = 0; i < 200; ++i) t200 += "日";
    t201 = t200 + "日";
    struct Case {
        std::string body;
        EventMode mode;
        std::string message;
    } cases[] = {
        {R"({})", kCreate, "缺少必填字段 title"},
        {R"({"title":null,"date":"2024-01-01"})", kCreate, "缺少必填字段 title"},
        {R"({"title":"a"})", kCreate, "缺少必填字段 date"},
        {R"({"title":"a","date":5})", kCreate, "缺少必填字段 date"},
        {R"({"title":")" + t200 + R"(","date":"2024-01-01"})", kCreate, ""},
        {R"({"title":")" + t201 + R"(","date":"2024-01-01"})", kCreate, "title 长度需在 1~200 字符之间"},
        {R"({"title":"","date":"2024-01-01"})", kCreate, "title 长度需在 1~200 字符之间"},
        {R"({"title":"   ","date":"2024-01-01"})", kCreate, ""},
        {R"({"title":5})", kUpdate, "title 必须是字符串"},
        {R"({"title":""})", kUpdate, "title 长度需在 1~200 字符之间"},
        {R"({"title":"a","date":"2024-2-3"})", kCreate, "date 格式无效"},
        {R"({"date":"2024-2-3"})", kUpdate, "date 格式无效"},
        {R"({"date":3})", kUpdate, "date 必须是字符串"},
        {R"({"endDate":"x"})", kUpdate, "endDate 格式无效"},
        {R"({"rrule":")" + std::string(33, 'r') + R"("})", kUpdate, "rrule 不能超过 32 字符"},
        {R"({"color":1})", kUpdate, "color 必须是字符串"},
        {R"({"location":)" + std::string("\"") + std::string(201, 'l') + R"("})", kUpdate, "location 不能超过 200 字符"},
        {R"({"location":[]})", kUpdate, "location 必须是字符串"},
        {R"({"note":")" + std::string(2001, 'n') + R"("})", kUpdate, "note 不能超过 2000 字符"},
        {R"({"startTime":"24:00"})", kUpdate, "startTime 格式无效"},
        {R"({"startTime":"7:05"})", kUpdate, "startTime 格式无效"},
        {R"({"startTime":"23:59"})", kUpdate, ""},
        {R"({"endTime":"12:60"})", kUpdate, "endTime 格式无效"},
        {R"({"until":"2024/01/01"})", kUpdate, "until 格式无效"},
        {R"({"count":0})", kUpdate, "count 需在 1~1000 之间"},
        {R"({"count":1001})", kUpdate, "count 需在 1~1000 之间"},
        {R"({"count":1000})", kUpdate, ""},
        {R"({"count":1.0})", kUpdate, "count 必须是整数"},
        {R"({"count":9223372036854775808})", kUpdate, "count 必须是整数"},
        {R"({"count":"3"})", kUpdate, "count 必须是整数"},
        {R"({"exdates":["2024-01-01",3]})", kUpdate, "exdates 元素必须是字符串"},
        {R"({"exdates":"2024-01-01"})", kUpdate, "exdates 必须是字符串数组"},
        {R"({"overrides":[]})", kUpdate, "overrides 必须是对象"},
        {R"({"overrides":{"2024-01-01":5}})", kUpdate, "overrides 项必须是对象"},
        {R"({"overrides":{"2024-01-01":{"title":7}}})", kUpdate, "overrides.title 必须是字符串"},
        {R"({"overrides":{"2024-01-01":{"startTime":"25:00"}}})", kUpdate, "overrides.startTime 格式无效"},
        {R"({"overrides":{"2024-01-01":{"endTime":"x"}}})", kUpdate, "overrides.endTime 格式无效"},
        {R"({"overrides":{"2024-01-01":{"color":")" + std::string(33, 'c') + R"("}}})", kUpdate,
         "overrides.color 不能超过 32 字符"},
        {R"({"overrides":{"2024-01-01":{"note":")" + std::string(2001, 'n') + R"("}}})", kUpdate,
         "overrides.note 不能超过 2000 字符"},
        {R"({"kind":"holiday"})", kUpdate, "kind 值无效"},
        {R"({"kind":1})", kUpdate, "kind 必须是字符串"},
        {R"({"kind":"birthday"})", kUpdate, ""},
        {R"({"v":3})", kUpdate, ""},
        {R"({"v":"3"})", kUpdate, "v 必须是整数"},
        {R"({"v":1.0})", kUpdate, "v 必须是整数"},
        {R"({"v":9223372036854775808})", kUpdate, "v 必须是整数"},
        // The first failing member decides, in the table's order.
        {R"({"v":"x","title":5})", kUpdate, "title 必须是字符串"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate(c.body, c.mode), c.message) << c.body;
}

TEST(CalendarEventChecks, Remind) {
    struct Case {
        std::string remind;
        std::string message;
    } cases[] = {
        {R"("D1")", ""},
        {R"("custom")", "remind 值无效"},
        {R"("soon")", "remind 值无效"},
        {R"({"when":"custom","leadMinutes":0})", "when=custom 时必须提供 1-10080 的 leadMinutes"},
        {R"({"when":"custom"})", "when=custom 时必须提供 1-10080 的 leadMinutes"},
        {R"({"when":"custom","leadMinutes":null})", "when=custom 时必须提供 1-10080 的 leadMinutes"},
        {R"({"when":"custom","leadMinutes":10080})", ""},
        {R"({"when":"none","leadMinutes":10081})", "leadMinutes 需在 0~10080 之间"},
        {R"({"when":"none","leadMinutes":-1})", "leadMinutes 需在 0~10080 之间"},
        {R"({"when":"D0","leadMinutes":15.5})", "leadMinutes 必须是整数"},
        {R"({"when":"D0","leadMinutes":30.0})", "leadMinutes 必须是整数"},
        {R"({"when":"D0","leadMinutes":9223372036854775808})", "leadMinutes 必须是整数"},
        {R"({})", "remind.when 必填"},
        {R"({"when":1})", "remind.when 必填"},
        {R"({"when":"later"})", "remind.when 值无效"},
        {R"([])", "remind 格式无效"},
        {R"(true)", "remind 格式无效"},
        {R"(5)", "remind 格式无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate(R"({"remind":)" + c.remind + "}", kUpdate), c.message) << c.remind;
}

TEST(CalendarEventChecks, CleanObjectKeepsOnlyKnownMembers) {
    auto clean = validate_calendar_event(
        parse(R"({"title":"t","date":"2024-01-01","id":"x","createdAt":"c","extra":1,"location":"  Park  ",)"
              R"("remind":{"when":"D0","leadMinutes":5,"sound":"bell"},"overrides":{"2024-01-02":{"title":"o","x":1}}})")
            .as_object(),
        kCreate);
    EXPECT_EQ(write(clean),
              R"({"date":"2024-01-01","location":"Park","overrides":{"2024-01-02":{"title":"o"}},)"
              R"("remind":{"leadMinutes":5,"when":"D0"},"title":"t"})");
    auto blank = validate_calendar_event(parse(R"({"location":" \u3000 ","remind":{"when":"D1"}})").as_object(), kUpdate);
    EXPECT_EQ(write(blank), R"({"location":null,"remind":{"when":"D1"}})");
}

TEST(CalendarEventChecks, Dates) {
    for (auto ok : {"2024-02-29", "2000-02-29", "2024-12-31"}) EXPECT_TRUE(parse_calendar_date(ok)) << ok;
    // Arabic-Indic digits match the pattern's \d but are no date.
    for (auto bad : {"2023-02-29", "2100-02-29", "2024-13-01", "2024-00-10", "2024-01-01\n", "\u0662\u0660\u0662\u0664-01-01"}) {
        EXPECT_FALSE(parse_calendar_date(bad)) << bad;
    }
    EXPECT_TRUE(matches_calendar_date_pattern("\u0662\u0660\u0662\u0664-01-01"));
    EXPECT_FALSE(matches_calendar_date_pattern("2024-01-01\n"));
    EXPECT_TRUE(matches_calendar_time_pattern("1\u0663:05"));

    struct Case {
        std::string event;
        std::string message;
    } cases[] = {
        {R"({"date":"2024-02-30"})", "日期格式无效"},
        {R"({"date":null})", "日期格式无效"},
        {R"({"date":"2024-05-02","endDate":"2024-05-01"})", "结束日期不能早于开始日期"},
        {R"({"date":"2024-05-02","endDate":"2024-13-01"})", "日期格式无效"},
        {R"({"date":"2024-05-02","endDate":""})", ""},
        {R"({"date":"2024-05-02","endTime":"09:00"})", "设置结束时间前请先设置开始时间"},
        {R"({"date":"2024-05-02","startTime":"10:00","endTime":"09:00"})", "结束时间不能早于开始时间"},
        {R"({"date":"2024-05-02","endDate":"2024-05-02","startTime":"10:00","endTime":"09:00"})", "结束时间不能早于开始时间"},
        {R"({"date":"2024-05-02","endDate":"2024-05-03","startTime":"10:00","endTime":"09:00"})", ""},
        {R"({"date":"2024-05-02","startTime":"10:00","endTime":"10:00"})", ""},
        {R"({"date":"2024-05-02","startTime":"10:00","endTime":5})", ""},
        {R"({"date":"2024-05-02","until":"2024-05-01"})", "重复结束日期不能早于开始日期"},
        {R"({"date":"2024-05-02","until":"2024-02-30"})", "重复结束日期格式无效"},
        {R"({"date":"2024-05-02","until":"2024-05-02"})", ""},
        {R"({"date":"2024-05-02","exdates":["2024-13-01"]})", "单次例外日期格式无效"},
        {R"({"date":"2024-05-02","exdates":[5]})", "单次例外日期格式无效"},
        {R"({"date":"2024-05-02","overrides":{"soon":{}}})", "单次覆盖日期格式无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(dates(c.event), c.message) << c.event;

    auto many = [](int n, bool as_object) {
        std::string s = as_object ? "{" : "[";
        for (int i = 0; i < n; ++i) {
            auto day = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) +
                                                   std::chrono::days(i));
            char d[32];
            std::snprintf(d, sizeof d, "%04d-%02u-%02u", int(day.year()), unsigned(day.month()), unsigned(day.day()));
            s += (i ? "," : "") + std::string("\"") + d + "\"" + (as_object ? ":{}" : "");
        }
        return s + (as_object ? "}" : "]");
    };
    EXPECT_EQ(dates(R"({"date":"2024-01-01","exdates":)" + many(400, false) + "}"), "");
    EXPECT_EQ(dates(R"({"date":"2024-01-01","exdates":)" + many(401, false) + "}"), "单次例外过多（上限 400）");
    EXPECT_EQ(dates(R"({"date":"2024-01-01","overrides":)" + many(400, true) + "}"), "");
    EXPECT_EQ(dates(R"({"date":"2024-01-01","overrides":)" + many(401, true) + "}"), "单次覆盖过多（上限 400）");
}

TEST(CalendarDocument, NormalisesWhatWasStored) {
    struct Case {
        std::optional<std::string> stored;
        std::string read;
    } cases[] = {
        {std::nullopt, R"({"deleted":[],"events":[],"v":2})"},
        {"not json", R"({"deleted":[],"events":[],"v":2})"},
        {"[1,2]", R"({"deleted":[],"events":[],"v":2})"},
        {"null", R"({"deleted":[],"events":[],"v":2})"},
        {R"({"value":{"events":[{"id":"a"}]},"events":[{"id":"outer"}]})", R"({"deleted":[],"events":[{"id":"a"}],"v":2})"},
        {R"({"value":3,"events":[{"id":"outer"}]})", R"({"deleted":[],"events":[{"id":"outer"}],"v":2})"},
        {R"({"events":[1,"x",{"id":"a"},null,{"id":"b","zz":[1.5]}],"updatedAt":"x","v":7,"deleted":{}})",
         R"({"deleted":[],"events":[{"id":"a"},{"id":"b","zz":[1.5]}],"v":2})"},
        {R"({"deleted":[{"at":" 2024-05-01 08:30:15.250 ","id":"d"},7]})",
         R"({"deleted":[{"at":"2024-05-01T08:30:15","id":"d"}],"events":[],"v":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(read_calendar_document(c.stored)), c.read) << c.stored.value_or("NULL");

    struct Stamp {
        std::string json;
        std::string event;
    } stamps[] = {
        {R"("2024-05-01 08:30:15.250")", R"({"updatedAt":"2024-05-01T08:30:15"})"},
        {R"("2024-05-01T00:30:15Z")", R"({"updatedAt":"2024-05-01T08:30:15"})"},
        {R"("2024-05-01T03:00:15+05:30")", R"({"updatedAt":"2024-05-01T05:30:15"})"},
        {R"("  2024-05-01T08:30:15  ")", R"({"updatedAt":"2024-05-01T08:30:15"})"},
        {R"("  soon ")", R"({"updatedAt":"soon"})"},
        {R"("   ")", R"({"updatedAt":""})"},
        {R"(12)", R"({"updatedAt":""})"},
        {R"(null)", R"({"updatedAt":null})"},
        {R"("")", R"({"updatedAt":""})"},
    };
    for (const auto& s : stamps) {
        auto doc = read_calendar_document(R"({"events":[{"updatedAt":)" + s.json + "}]}");
        EXPECT_EQ(write(doc.at("events").at(0)), s.event) << s.json;
    }
}

TEST(CalendarDocument, TombstoneCapKeepsTheNewestInStableOrder) {
    auto doc_with = [](int n) {
        boost::json::array deleted;
        for (int i = 0; i < n; ++i) {
            object t;
            // The first alone, then two per stamp: equal stamps keep their order.
            char at[64];
            std::snprintf(at, sizeof at, "2024-01-01T00:%02d:%02d", ((i + 1) / 2) / 60, ((i + 1) / 2) % 60);
            t["at"] = at;
            t["id"] = std::to_string(i);
            deleted.push_back(std::move(t));
        }
        object doc;
        doc["deleted"] = std::move(deleted);
        return doc;
    };
    auto exact = doc_with(500);
    trim_calendar_tombstones(exact);
    EXPECT_EQ(exact.at("deleted").as_array().size(), 500u);
    EXPECT_EQ(exact.at("deleted").as_array()[0].at("id"), "0");  // untouched

    auto over = doc_with(501);
    trim_calendar_tombstones(over);
    const auto& kept = over.at("deleted").as_array();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept[0].at("id"), "499");  // newest first, ties in stored order
    EXPECT_EQ(kept[1].at("id"), "500");
    EXPECT_EQ(kept[2].at("id"), "497");
    EXPECT_EQ(kept[499].at("id"), "2");  // "0", the oldest, is gone

    // Past the cap, non-objects go and a missing "at" sorts last.
    auto mixed = doc_with(501);
    mixed["deleted"].as_array()[3] = 5;
    mixed["deleted"].as_array()[4].as_object().erase("at");
    trim_calendar_tombstones(mixed);
    ASSERT_EQ(mixed.at("deleted").as_array().size(), 500u);
    EXPECT_EQ(mixed.at("deleted").as_array()[499].at("id"), "4");
}

TEST(CalendarFeeds, PublicAddresses) {
    struct Case {
        std::string ip;
        bool allowed;
    } cases[] = {
        {"8.8.8.8", true},          {"0.1.2.3", false},        {"10.1.1.1", false},       {"100.64.0.1", false},
        {"100.128.0.1", true},      {"127.0.0.1", false},      {"169.254.1.1", false},    {"172.16.0.1", false},
        {"172.32.0.1", true},       {"192.0.0.100", false},    {"192.0.2.1", false},      {"192.168.1.1", false},
        {"198.18.0.1", false},      {"198.20.0.1", true},      {"198.51.100.1", false},   {"203.0.113.9", false},
        {"223.255.255.255", true},  {"224.0.0.1", false},      {"255.255.255.255", false},
        {"::ffff:8.8.8.8", true},   {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
        {"::", false},              {"::1", false},            {"fc00::1", false},        {"fe80::1", false},
        {"ff02::1", false},         {"2002::1", false},        {"2001::1", false},        {"2001:1ff::1", false},
        {"2001:200::1", true},      {"2001:db8::1", false},    {"2606:4700::1111", true}, {"3fff::1", true},
        {"4000::1", false},
    };
    for (const auto& c : cases) {
        auto ip = fetch::parse_ip_address(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(is_public_ip(*ip), c.allowed) << c.ip;
    }
}

TEST(CalendarFeeds, AddressTest) {
    struct Case {
        std::string url;
        std::string refusal;
    } cases[] = {
        {"https://cal.example/a.ics", ""},
        {"  http://h.example  ", ""},
        {"  http:/ ", "订阅地址长度不合法"},
        {"ftp://files.example/x.ics", "订阅地址需以 http:// 或 https:// 开头"},
        {"file:///etc/passwd", "订阅地址需以 http:// 或 https:// 开头"},
        {"not a url at all", "订阅地址需以 http:// 或 https:// 开头"},
        {"http://user:pw@cal.example/", "订阅地址不能包含用户名或密码"},
        {"http://user@cal.example/", "订阅地址不能包含用户名或密码"},
    };
    for (const auto& c : cases) {
        auto r = check_ics_url(c.url);
        auto* why = std::get_if<std::string>(&r);
        EXPECT_EQ(why ? *why : "", c.refusal) << c.url;
    }
}

TEST(CalendarWeather, CoordinatesAndQueryText) {
    struct Case {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"31.25", 31.25}, {" 30.5 ", 30.5}, {"+1e1", 10.0}, {"-.5", -0.5}, {"5.", 5.0}, {"abc", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"--1", std::nullopt}, {"0x10", std::nullopt},
        {"nan(1)", std::nullopt}, {"1e999", HUGE_VAL},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_coordinate(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isnan(*parse_coordinate("NaN")));
    EXPECT_TRUE(std::isinf(*parse_coordinate("-Infinity")));

    EXPECT_EQ(round_coordinate(31.25), 31.2);
    EXPECT_EQ(round_coordinate(121.46), 121.5);
    EXPECT_EQ(round_coordinate(0.25), 0.2);
    EXPECT_EQ(round_coordinate(-0.35), -0.4);  // -3.5000000000000004 after scaling
    EXPECT_FALSE(std::signbit(round_coordinate(-0.04)));

    EXPECT_EQ(form_encode("weather_code,temperature 2m~x/é"), "weather_code%2Ctemperature+2m~x%2F%C3%A9");
}

TEST(CalendarCache, LifetimesEvictionAndFailures) {
    MonotonicClock clock;
    TtlCache cache(clock, 2);
    cache.put("a", std::chrono::seconds(10), value(1));
    cache.put("b", std::chrono::seconds(5), CachedFailure{"天气服务返回 503"});
    EXPECT_EQ(cache.get("a"), value(1));
    try {
        cache.get("b");
        ADD_FAILURE() << "a cached failure answers 502";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.text(), "天气服务返回 503");
    }
    // Full: the entry that expires first makes room; replacing a key evicts nothing.
    cache.put("c", std::chrono::seconds(20), value(3));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("b"), std::nullopt);
    cache.put("a", std::chrono::seconds(30), value(4));
    EXPECT_EQ(cache.get("c"), value(3));
    EXPECT_EQ(cache.get("a"), value(4));

    clock.advance(std::chrono::seconds(19));
    EXPECT_EQ(cache.get("c"), value(3));
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(cache.get("c"), std::nullopt);
    EXPECT_EQ(cache.size(), 1u);

    TtlCache weighed(clock, 10, 100);
    weighed.put("x", std::chrono::seconds(5), value(1), 60);
    weighed.put("y", std::chrono::seconds(9), value(2), 30);
    weighed.put("z", std::chrono::seconds(7), value(3), 50);
    EXPECT_EQ(weighed.get("x"), std::nullopt);
    EXPECT_EQ(weighed.total_weight(), 80u);
}

TEST(CalendarHolidays, AnswerShapes) {
    struct Case {
        std::string file;
        std::string answer;
    } cases[] = {
        {"[]", R"({"days":[],"year":2026})"},
        {R"({"year":"2026","days":{}})", R"({"days":[],"year":"2026"})"},
        {R"({"year":2026,"extra":1,"days":[{"name":1,"isOffDay":"yes"},5,)"
         R"({"name":"元旦","date":"2026-01-01","isOffDay":true,"note":"x"},{"name":"b","date":"2026-01-01"}]})",
         R"({"days":[{"date":"","isOffDay":false,"name":""},{"date":"","isOffDay":false,"name":""},)"
         R"({"date":"2026-01-01","isOffDay":true,"name":"元旦"},{"date":"2026-01-01","isOffDay":false,"name":"b"}],"year":2026})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(holiday_answer(parse(c.file), 2026)), c.answer) << c.file;
}

}  // namespace
}  // namespace pagelark::services::calendar
