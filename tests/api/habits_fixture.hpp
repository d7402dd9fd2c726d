/*
 * Supplies a shared base for habit tests that builds the app once per test and sends requests
 * straight into its router. SetUp must finish first, because the other helpers read state_ or
 * router_. A test makes a user, then passes it to the request helpers, which funnel through send.
 * The SQL helpers bypass the routes and block on the test database, so a test can prepare or
 * inspect rows that the API does not show.
 */
#pragma once
// The habit routes over the test database: one AppState with a pinned clock
// (2024-03-20 12:00 in +08:00 unless a test moves it), the machine zone set
// to Asia/Shanghai, users with tokens, and requests run in-process.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "routers/habits.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "state_fwd.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

// The arguments are UTC, so a local hour must be converted first: utc(2024, 3, 20, 4) is 12:00 at
// +08:00.
inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    using namespace std::chrono;
    return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(min);
}

class HabitsTest : public ::testing::Test {
protected:
    using User = TestUser;

    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        Config config;
        // The secret must be set before config is moved into the app. user() later signs with the
        // secret it reads back from the process, so the two match.
        config.secret->secret_key = "habits-test-secret";
        auto app = build_test_app(std::move(config), {routers::habits_router});
        state_ = app.state;
        router_ = std::move(app.router);
        // Pinning needs state_, since process() reaches the clock through it.
        process().clock.pin(utc(2024, 3, 20, 4));  // 12:00 in Shanghai, a Wednesday
    }

    User user() {
        // The token is issued at the pinned time, not the machine's, so a test that moves the
        // clock should do so with token lifetime in mind.
        const auto since_epoch = process().clock.now_utc().time_since_epoch();
        auto now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        return make_test_user(process().config.secret->secret_key, {}, "habit",
                              {.token_version = std::nullopt, .now_unix = now});
    }

    TestResponse send(const User& as, std::string method, std::string target, std::optional<std::string> body = {}) {
        return send_as(router_, std::move(method), std::move(target), &as, std::move(body));
    }
    TestResponse get(const User& as, std::string target) { return send(as, "GET", std::move(target)); }
    TestResponse post(const User& as, std::string target, std::string body) {
        return send(as, "POST", std::move(target), std::move(body));
    }
    TestResponse put(const User& as, std::string target, std::string body) {
        return send(as, "PUT", std::move(target), std::move(body));
    }

    template <class T = std::int64_t, class... A>
    T scalar(std::string_view sql, A&&... args) {
        return test_db().run(test_db().pool().fetch_one<T>(sql, std::forward<A>(args)...));
    }
    template <class... A>
    void exec(std::string_view sql, A&&... args) {
        test_db().run(test_db().pool().execute(sql, std::forward<A>(args)...));
    }

    static boost::json::value json(const std::string& text) { return boost::json::parse(text); }

    // Creates a habit and returns its id.
    std::string create(const User& u, const std::string& body) {
        auto r = post(u, "/api/habits", body);
        EXPECT_EQ(r.status, 200) << r.body;
        // A failed create is recorded without stopping the test, and the caller gets an empty id.
        if (r.status != 200) return {};
        return std::string(json(r.body).at("def").at("habitId").as_string());
    }
    // extra is spliced in before the closing brace, so it must start with a comma, as in
    // ,"icon":"x".
    std::string create_daily(const User& u, std::string extra = "") {
        return create(u, R"({"name":"喝水","kind":"count","target":3,"unit":"杯")" + extra + "}");
    }

    TestResponse op(const User& u, const std::string& habit, const std::string& date, const std::string& action,
                    std::string extra = "", std::string op_id = "") {
        // The counter keeps generated ids distinct within a test. Pass op_id explicitly to send
        // the same operation twice.
        if (op_id.empty()) op_id = "operation-" + std::to_string(++op_counter_) + "-" + std::to_string(u.id);
        return post(u, "/api/habits/days/op",
                    R"({"operation_id":")" + op_id + R"(","habit_id":")" + habit + R"(","local_date":")" + date +
                        R"(","action":")" + action + "\"" + extra + "}");
    }

    // The state's Process part; a test of an area's holder includes state.hpp.
    Process& process() const noexcept { return process_of(*state_); }
    std::shared_ptr<AppState> state_;
    http::Router router_;
    int op_counter_ = 0;
};

}  // namespace pagelark::test
