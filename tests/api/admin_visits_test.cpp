// Website visits and the e-mail log.
#include "admin_fixture.hpp"

namespace pagelark {
namespace {

// Visits are inserted directly with chosen times, as the routes group and order them by
// created_at.
class AdminVisits : public test::AdminTest {
protected:
    // The time comes second here but is the last column in the statement. A null referer is stored
    // as NULL, which the visitor list tells apart from a text.
    void visit(const char* ip, const char* at, const char* ua = "Firefox", const char* referer = nullptr,
               const char* path = "/home/") {
        exec("INSERT INTO website_visits (ip, user_agent, path, referer, created_at) VALUES (?, ?, ?, ?, ?)", ip, ua,
             path, referer ? std::optional<std::string>(referer) : std::nullopt, at);
    }
};

// On empty tables counts are 0, the last visit is null and lists are empty arrays. The visitor
// list still reports its default page 1 and page size 20.
TEST_F(AdminVisits, EmptyTable) {
    EXPECT_EQ(get("/api/admin/visits/overview").body,
              R"({"total_views":0,"unique_ips":0,"today_views":0,"today_ips":0,"last_visit":null})");
    EXPECT_EQ(get("/api/admin/visits").body, R"({"total":0,"page":1,"page_size":20,"items":[]})");
    EXPECT_EQ(get("/api/admin/visits/daily?month=2024-05").body, R"({"month":"2024-05","days":[]})");
    EXPECT_EQ(get("/api/admin/visits/logs?ip=1.2.3.4").body, "[]");
    EXPECT_EQ(get("/api/admin/email-logs").body, "[]");
}

// The rows lie one second before and exactly at the turn of a month, and also at the turn of a
// year, so a range that is off by one at either end changes a count.
TEST_F(AdminVisits, MonthsAndDays) {
    visit("1.1.1.1", "2024-01-31 23:59:59");
    visit("1.1.1.1", "2024-02-01 00:00:00");
    visit("2.2.2.2", "2024-02-01 08:00:00");
    // 2024 is a leap year, so the range for February has to reach the 29th.
    visit("1.1.1.1", "2024-02-29 23:00:00");
    visit("1.1.1.1", "2024-03-01 00:00:00");
    visit("3.3.3.3", "2024-12-31 23:59:59");
    visit("3.3.3.3", "2025-01-01 00:00:00");
    // Only days with visits are listed. The 1st has two views from two addresses, while the rows
    // of 31 January and 1 March stay out.
    EXPECT_EQ(get("/api/admin/visits/daily?month=2024-02").body,
              R"({"month":"2024-02","days":[{"date":"2024-02-01","views":2,"ips":2},{"date":"2024-02-29","views":1,"ips":1}]})");
    // The month after December lies in the next year; the visit at 2025-01-01 00:00:00 must not be
    // counted.
    EXPECT_EQ(get("/api/admin/visits/daily?month=2024-12").body,
              R"({"month":"2024-12","days":[{"date":"2024-12-31","views":1,"ips":1}]})");
    // The form is strict: a month from 01 to 12 with two digits, no day, no leading space ("%20")
    // and ASCII digits only. Full-width digits are refused like the rest, with the same message.
    for (const char* bad : {"2024-13", "2024-00", "2024-5", "2024-05-01", "%202024-05", "２０２４-05"}) {
        auto r = get(std::string("/api/admin/visits/daily?month=") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, R"({"detail":"month 格式应为 YYYY-MM"})");
    }
    // Without a month the current one in local time is used. In UTC it is still 30 June, so taking
    // the month from UTC would give 2024-06.
    process().clock.pin(std::chrono::sys_days(std::chrono::year(2024) / 6 / 30) + std::chrono::hours(16) +
                      std::chrono::minutes(30));  // 00:30 on 1 July in +08:00
    EXPECT_NE(get("/api/admin/visits/daily").body.find(R"("month":"2024-07")"), std::string::npos);
}

TEST_F(AdminVisits, VisitorSearchAndLogs) {
    visit("10.0.0.1", "2024-05-01 10:00:00", "CurlBot", "https://ref.example/");
    visit("10.0.0.1", "2024-05-02 10:00:00", "CurlBot");
    visit("10.0.0.1", "2024-05-03 10:00:00", "Firefox", nullptr, "/home/last");
    visit("10.0.0.2", "2024-05-04 10:00:00", "Firefox");
    // Four visits make two visitors, the most recent one first. The total counts visitors, not
    // visits.
    auto all = get_json("/api/admin/visits");
    EXPECT_EQ(all.at("total").as_int64(), 2);
    EXPECT_EQ(all.at("items").at(0).at("ip").as_string(), "10.0.0.2");
    EXPECT_TRUE(all.at("items").at(0).at("last_referer").is_null());

    // The search matches the user agent of single visits. Views, first_at and last_at cover the
    // two matching ones of 1 and 2 May, but the last path and agent come from the visitor's newest
    // visit, on 3 May. The referer is that of 1 May, the only visit that has one.
    auto r = get("/api/admin/visits?query=Curl");
    EXPECT_EQ(r.body,
              R"({"total":1,"page":1,"page_size":20,"items":[{"ip":"10.0.0.1","views":2,"first_at":"2024-05-01T10:00:00","last_at":"2024-05-02T10:00:00","last_path":"/home/last","last_ua":"Firefox","last_referer":"https://ref.example/"}]})");

    // "%" and "_" in the search text stand for themselves.
    visit("10.0.0.3", "2024-05-05 10:00:00", "Zed%Bot");
    // "%25" decodes to "%". As wildcards, "%" would match all three visitors, "d_B" would find
    // "Zed%Bot" and "10.0.0._" each address. Taken literally, they find one, none and none. The
    // last query is a plain part of all three addresses.
    for (auto [query, total] : {std::pair{"%25", 1}, {"d%25B", 1}, {"d_B", 0}, {"10.0.0._", 0}, {"10.0.0.", 3}})
        EXPECT_EQ(get_json(std::string("/api/admin/visits?query=") + query).at("total").as_int64(), total) << query;

    struct Case {
        const char* query;
        std::size_t rows;
    };
    // More rows than the upper limit of 200, so that the cap shows in the number returned.
    for (int i = 0; i < 205; ++i) visit("10.9.9.9", "2024-06-01 10:00:00");
    // The limit is held between 1 and 200, so 0 gives 1 row and 500 gives 200; without it there
    // are 50. An empty address is accepted and matches nothing, unlike a missing one.
    const Case cases[] = {{"ip=10.9.9.9&limit=0", 1}, {"ip=10.9.9.9&limit=500", 200}, {"ip=10.9.9.9", 50},
                          {"ip=", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(get_json(std::string("/api/admin/visits/logs?") + c.query).as_array().size(), c.rows) << c.query;
    for (const char* bad : {"ip=1&limit=x", "ip=1&limit="}) EXPECT_EQ(get(std::string("/api/admin/visits/logs?") + bad).status, 422);
    // Both parameters are wrong here, no address and a limit that isn't a number, and only the
    // missing address is reported.
    auto missing = get("/api/admin/visits/logs?limit=x");
    EXPECT_EQ(missing.body,
              R"({"detail":[{"type":"missing","loc":["query","ip"],"msg":"Field required","input":null}]})");
}

// The log rows as stored: a zero date stays "0000-00-00T00:00:00", absent
// texts are null.
TEST_F(AdminVisits, VisitLogAnswersAsStored) {
    // Written out in SQL to store NULL as the user agent. MySQL takes the zero date only if the
    // SQL mode allows it.
    exec("INSERT INTO website_visits (ip, user_agent, path, referer, created_at) "
         "VALUES ('10.7.7.7', NULL, '/zero', NULL, '0000-00-00 00:00:00')");
    visit("10.7.7.7", "2024-05-02 10:00:00", "Ua \"q\"", "https://r.example/", "/p?é");
    auto r = get("/api/admin/visits/logs?ip=10.7.7.7");
    ASSERT_EQ(r.status, 200) << r.body;
    // The ids are given out by the database, so they are read from the answer.
    auto id = [](const boost::json::value& v) { return std::to_string(v.at("id").as_int64()); };
    auto j = boost::json::parse(r.body);
    ASSERT_EQ(j.as_array().size(), 2u) << r.body;
    // The newest visit comes first, which puts the zero date last.
    EXPECT_EQ(r.body, "[{\"id\":" + id(j.at(0)) +
                          R"(,"path":"/p?é","user_agent":"Ua \"q\"","referer":"https://r.example/","created_at":"2024-05-02T10:00:00"},)"
                          "{\"id\":" + id(j.at(1)) +
                          R"(,"path":"/zero","user_agent":null,"referer":null,"created_at":"0000-00-00T00:00:00"}])");
    // The zero date also passes through the grouping by visitor, as the earliest visit. The path,
    // agent and referer come from the dated one.
    auto visitors = get("/api/admin/visits?query=10.7.7");
    EXPECT_EQ(visitors.body,
              R"({"total":1,"page":1,"page_size":20,"items":[{"ip":"10.7.7.7","views":2,"first_at":"0000-00-00T00:00:00",)"
              R"("last_at":"2024-05-02T10:00:00","last_path":"/p?é","last_ua":"Ua \"q\"","last_referer":"https://r.example/"}]})");
}

// There are 52 rows for 50 places: u0 to u50 one minute apart, and a reset entry a month later.
// The reset entry comes first, then u50 down to u2, so u0 and u1 drop out.
TEST_F(AdminVisits, EmailLogsNewestFifty) {
    for (int i = 0; i < 51; ++i)
        exec("INSERT INTO email_verifications (email, code, purpose, attempts, created_at) "
             "VALUES (?, '123456', 'bind', 2, '2024-05-01 00:00:00' + INTERVAL ? MINUTE)",
             "u" + std::to_string(i) + "@x", i);
    // The address goes through three layers of escaping: the C++ and SQL literals leave a quote
    // and one backslash in the table, and the JSON answer escapes both again.
    exec("INSERT INTO email_verifications (email, code, purpose, used_at, created_at) "
         "VALUES ('q\"\\\\@x', '999999', 'reset', '2024-06-01 00:00:01', '2024-06-01 00:00:00')");
    auto r = get("/api/admin/email-logs");
    auto j = boost::json::parse(r.body);
    EXPECT_EQ(j.as_array().size(), 50u);
    EXPECT_EQ(r.body.substr(0, 140),
              std::string(R"([{"email":"q\"\\@x","purpose":"reset","attempts":0,"expires_at":null,"used_at":"2024-06-01T00:00:01","created_at":"2024-06-01T00:00:00"},{"email":"u50@x")")
                  .substr(0, 140));
    // The list shows that a code was sent, but must not contain the code itself.
    EXPECT_EQ(r.body.find("123456"), std::string::npos);
    EXPECT_EQ(r.body.find("u0@x"), std::string::npos);
}

}  // namespace
}  // namespace pagelark
