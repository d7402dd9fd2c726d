#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "services/calendar/calendar_state.hpp"
#include "services/calendar/document.hpp"
#include "state.hpp"
#include "support/calendar_app.hpp"

namespace pagelark::test {
namespace {

namespace cal = services::calendar;
using namespace std::chrono_literals;

CalendarApp& app() { return calendar_app(); }

void store(std::int64_t user_id, const std::string& data) {
    test_db().run(test_db().pool().execute(
        "INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, 'calendar', ?, NOW())", user_id, data));
}

std::int64_t rows_of(std::int64_t user_id) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM user_data WHERE user_id = ? AND `key` = 'calendar'", user_id));
}

boost::json::value json_of(const std::string& text) { return boost::json::parse(text); }

// Pins the server clock to a whole second, so stamps are known.
std::string pin_now() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    app().state->clock.pin(now);
    return cal::calendar_now_text(app().state->clock);
}

TEST(CalendarEvents, CreateListUpdateDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    EXPECT_EQ(app().send_anonymous("GET", "/api/calendar/events").status, 401);
    auto empty = app().send("GET", "/api/calendar/events", u);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"deleted":[],"events":[],"v":2})");

    std::string now = pin_now();
    auto created = app().send("POST", "/api/calendar/events", u,
                              R"({"title":"会议","date":"2024-05-01","id":"mine","createdAt":"x","other":1})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto ev = json_of(created.body);
    std::string id(ev.at("id").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    EXPECT_EQ(created.body, R"({"color":null,"count":null,"createdAt":")" + now + R"(","date":"2024-05-01",)"
                            R"("endDate":null,"endTime":null,"exdates":[],"id":")" + id +
                                R"(","kind":"custom","location":null,"note":null,"overrides":{},"remind":null,)"
                                R"("rrule":null,"startTime":null,"title":"会议","until":null,"updatedAt":")" + now +
                                R"(","v":2})");
    EXPECT_EQ(*app().stored_document(u.id), R"({"deleted":[],"events":[)" + created.body + R"(],"v":2})");

    // The body's values replace the initial ones, null included.
    auto second = app().send("POST", "/api/calendar/events", u, R"({"title":"b","date":"2024-05-02","v":7,"kind":null})");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(json_of(second.body).at("v"), 7);
    EXPECT_TRUE(json_of(second.body).at("kind").is_null());
    EXPECT_EQ(rows_of(u.id), 1);

    app().state->clock.advance(5s);
    std::string later = cal::calendar_now_text(app().state->clock);
    auto touched = app().send("PATCH", "/api/calendar/events/" + id, u, "{}");
    ASSERT_EQ(touched.status, 200);
    auto expect = ev;
    expect.as_object()["updatedAt"] = later;
    EXPECT_EQ(json_of(touched.body), expect);

    auto patched = app().send("PATCH", "/api/calendar/events/" + id, u,
                              R"({"endDate":"2024-05-03","startTime":"10:00","endTime":"09:00","id":"x"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(json_of(patched.body).at("id").as_string(), id);
    EXPECT_EQ(json_of(patched.body).at("createdAt").as_string(), now);
    struct Refusal {
        std::string target;
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        {id, R"({"date":"2024-05-09"})", 422, "结束日期不能早于开始日期"},
        {id, R"({"date":null})", 422, "日期格式无效"},
        {"nope", R"({"date":null})", 404, "日程不存在"},
        {id, "not json", 422, "请求体必须是合法 JSON"},
        {id, "[1]", 422, "请求体必须是对象"},
        {id, R"({"count":1.0})", 422, "count 必须是整数"},
    };
    std::string before = *app().stored_document(u.id);
    for (const auto& r : refusals) {
        auto res = app().send("PATCH", "/api/calendar/events/" + r.target, u, r.body);
        EXPECT_EQ(res.status, r.status) << r.body;
        EXPECT_EQ(res.body, R"({"detail":")" + r.detail + "\"}") << r.body;
    }
    EXPECT_EQ(*app().stored_document(u.id), before);

    auto nulled = app().send("PATCH", "/api/calendar/events/" + id, u, R"({"endDate":null,"endTime":null,"title":null})");
    ASSERT_EQ(nulled.status, 200) << nulled.body;
    EXPECT_TRUE(json_of(nulled.body).at("endDate").is_null());
    EXPECT_TRUE(json_of(nulled.body).at("title").is_null());

    auto deleted = app().send("DELETE", "/api/calendar/events/" + id, u);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"ok":true})");
    auto listed = json_of(app().send("GET", "/api/calendar/events", u).body);
    EXPECT_EQ(listed.at("events").as_array().size(), 1u);
    EXPECT_EQ(listed.at("deleted"), json_of(R"([{"at":")" + later + R"(","id":")" + id + R"("}])"));
    EXPECT_EQ(app().send("DELETE", "/api/calendar/events/" + id, u).body, R"({"detail":"日程不存在"})");
    app().state->clock.reset();
}

TEST(CalendarEvents, CreateRefusalsComeBeforeAnyWrite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {"{", "请求体必须是合法 JSON"},
        {"\"x\"", "请求体必须是对象"},
        {R"({"date":"2024-01-01"})", "缺少必填字段 title"},
        {R"({"title":"t","date":"2024-02-30"})", "日期格式无效"},
        {R"({"title":"t","date":"2024-01-01","remind":"custom"})", "remind 值无效"},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/calendar/events", u, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}");
    }
    EXPECT_EQ(rows_of(u.id), 0);
    EXPECT_EQ(app().send("PATCH", "/api/calendar/events/x", u, "{}").status, 404);
    EXPECT_EQ(app().send("DELETE", "/api/calendar/events/x", u).status, 404);
    EXPECT_EQ(rows_of(u.id), 0);  // update and delete never create the row
}

TEST(CalendarEvents, DamagedAndWrappedStoredDocuments) {
    PAGELARK_REQUIRE_TEST_DB();
    for (std::string stored : {"not json", "[1,2]", "null"}) {
        auto u = app().user();
        store(u.id, stored);
        EXPECT_EQ(app().send("GET", "/api/calendar/events", u).body, R"({"deleted":[],"events":[],"v":2})");
        auto created = app().send("POST", "/api/calendar/events", u, R"({"title":"t","date":"2024-01-01"})");
        ASSERT_EQ(created.status, 200);
        EXPECT_EQ(*app().stored_document(u.id), R"({"deleted":[],"events":[)" + created.body + R"(],"v":2})");
        EXPECT_EQ(rows_of(u.id), 1);
    }
    auto u = app().user();
    test_db().run(test_db().pool().execute(
        "INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, 'calendar', NULL, NOW())", u.id));
    EXPECT_EQ(app().send("POST", "/api/calendar/events", u, R"({"title":"t","date":"2024-01-01"})").status, 200);
    EXPECT_EQ(rows_of(u.id), 1);

    auto w = app().user();
    store(w.id, R"({"value":{"events":[{"id":"keep","sync":{"dev":1},"updatedAt":"2024-05-01T00:30:15Z"}]},"top":1})");
    EXPECT_EQ(app().send("GET", "/api/calendar/events", w).body,
              R"({"deleted":[],"events":[{"id":"keep","sync":{"dev":1},"updatedAt":"2024-05-01T08:30:15"}],"v":2})");
    // Members the server does not know survive an update.
    auto patched = app().send("PATCH", "/api/calendar/events/keep", w, R"({"date":"2024-05-01"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(json_of(patched.body).at("sync"), json_of(R"({"dev":1})"));
}

TEST(CalendarEvents, DocumentSizeCap) {
    PAGELARK_REQUIRE_TEST_DB();
    pin_now();
    const std::string body = R"({"title":"t","date":"2024-01-01"})";
    auto padded = [](std::size_t n) { return R"({"events":[{"id":"pad","pad":")" + std::string(n, 'p') + R"("}]})"; };
    auto probe = app().user();
    store(probe.id, padded(0));
    ASSERT_EQ(app().send("POST", "/api/calendar/events", probe, body).status, 200);
    std::size_t base = app().stored_document(probe.id)->size();

    auto fits = app().user();
    store(fits.id, padded(cal::kCalendarDocumentMaxBytes - base));
    auto ok = app().send("POST", "/api/calendar/events", fits, body);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(app().stored_document(fits.id)->size(), cal::kCalendarDocumentMaxBytes);

    auto over = app().user();
    store(over.id, padded(cal::kCalendarDocumentMaxBytes - base + 1));
    std::string before = *app().stored_document(over.id);
    auto refused = app().send("POST", "/api/calendar/events", over, body);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, R"({"detail":"日程数量过多，请清理旧日程"})");
    EXPECT_EQ(*app().stored_document(over.id), before);
    // An update past the cap is refused too; a delete is never capped.
    EXPECT_EQ(app().send("PATCH", "/api/calendar/events/pad", fits, R"({"note":"longer"})").status, 422);
    EXPECT_EQ(app().send("DELETE", "/api/calendar/events/pad", over).status, 200);
    app().state->clock.reset();
}

TEST(CalendarEvents, DeleteCapsTombstones) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    std::string deleted;
    for (int i = 0; i < 500; ++i) {
        char at[64];
        std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:00", i / 60, i % 60);
        deleted += std::string(i ? "," : "") + R"({"at":")" + at + R"(","id":"t)" + std::to_string(i) + "\"}";
    }
    store(u.id, R"({"deleted":[)" + deleted + R"(],"events":[{"id":"e"}]})");
    ASSERT_EQ(app().send("DELETE", "/api/calendar/events/e", u).status, 200);
    auto doc = json_of(*app().stored_document(u.id));
    const auto& kept = doc.at("deleted").as_array();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept[0].at("id"), "e");
    EXPECT_EQ(kept[1].at("id"), "t499");
    EXPECT_EQ(kept[499].at("id"), "t1");  // t0, the oldest, is gone
}

TEST(CalendarEvents, ParallelFirstCreatesAllLand) {
    PAGELARK_REQUIRE_TEST_DB();
    // Two users with neighbouring ids race as well.
    auto a = app().user();
    auto b = app().user();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            const auto& who = i % 4 == 3 ? b : a;
            auto r = app().send("POST", "/api/calendar/events", who,
                                R"({"title":"p)" + std::to_string(i) + R"(","date":"2024-01-01"})");
            if (r.status == 200) ++ok;
            else ADD_FAILURE() << r.status << " " << r.body;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(rows_of(a.id), 1);
    EXPECT_EQ(rows_of(b.id), 1);
    EXPECT_EQ(json_of(*app().stored_document(a.id)).at("events").as_array().size(), 15u);
    EXPECT_EQ(json_of(*app().stored_document(b.id)).at("events").as_array().size(), 5u);
}

TEST(CalendarEvents, ParallelUpdatesAndDeletesLoseNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        auto r = app().send("POST", "/api/calendar/events", u, R"({"title":"e","date":"2024-01-01"})");
        ids.emplace_back(json_of(r.body).at("id").as_string());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                EXPECT_EQ(app().send("PATCH", "/api/calendar/events/" + ids[i], u, R"({"note":"n)" + std::to_string(i) + "\"}").status, 200);
            } else {
                EXPECT_EQ(app().send("DELETE", "/api/calendar/events/" + ids[i], u).status, 200);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto doc = json_of(*app().stored_document(u.id));
    const auto& events = doc.at("events").as_array();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(doc.at("deleted").as_array().size(), 8u);
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].at("id").as_string(), ids[2 * k]);  // stored order kept
        EXPECT_EQ(events[k].at("note").as_string(), "n" + std::to_string(2 * k));
    }
}

TEST(CalendarEvents, FirstWriteRace) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto& hook = app().state->calendar->first_write_hook;
    // Another writer makes the row between the look and the INSERT: the event
    // is added to that writer's document.
    hook = [](CallerId who, cal::FirstWriteStep step) -> Task<void> {
        if (step == cal::FirstWriteStep::BeforeInsert) {
            co_await test_db().pool().execute(
                "INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, 'calendar', ?, NOW())", who.value,
                std::string(R"({"events":[{"id":"other"}]})"));
        }
    };
    auto merged = app().send("POST", "/api/calendar/events", u, R"({"title":"t","date":"2024-01-01"})");
    ASSERT_EQ(merged.status, 200) << merged.body;
    auto doc = json_of(*app().stored_document(u.id));
    ASSERT_EQ(doc.at("events").as_array().size(), 2u);
    EXPECT_EQ(doc.at("events").at(0).at("id"), "other");
    EXPECT_EQ(doc.at("events").at(1), json_of(merged.body));

    // ... and when that row is gone again before the second look: 503.
    auto v = app().user();
    hook = [](CallerId who, cal::FirstWriteStep step) -> Task<void> {
        if (step == cal::FirstWriteStep::BeforeInsert) {
            co_await test_db().pool().execute(
                "INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, 'calendar', '{}', NOW())", who.value);
        } else {
            co_await test_db().pool().execute("DELETE FROM user_data WHERE user_id = ? AND `key` = 'calendar'", who.value);
        }
    };
    auto conflict = app().send("POST", "/api/calendar/events", v, R"({"title":"t","date":"2024-01-01"})");
    hook = nullptr;
    EXPECT_EQ(conflict.status, 503);
    EXPECT_EQ(conflict.body, R"({"detail":"日历写入冲突，请重试"})");
    EXPECT_EQ(conflict.header("retry-after").value_or(""), "1");
    EXPECT_EQ(rows_of(v.id), 0);
}

TEST(CalendarEvents, RateLimits) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto first = app().send("POST", "/api/calendar/events", u, R"({"title":"t","date":"2024-01-01"})");
    std::string id(json_of(first.body).at("id").as_string());
    for (int i = 1; i < 120; ++i) {
        auto r = i % 2 ? app().send("PATCH", "/api/calendar/events/" + id, u, "{}")
                       : app().send("DELETE", "/api/calendar/events/none", u);
        ASSERT_NE(r.status, 429) << i;
    }
    for (auto* method : {"POST", "PATCH", "DELETE"}) {
        auto r = app().send(method, std::string("/api/calendar/events") + (method[0] == 'P' && method[1] == 'O' ? "" : "/" + id), u,
                            std::string(method) == "DELETE" ? std::nullopt : std::optional<std::string>("{}"));
        EXPECT_EQ(r.status, 429) << method;
        EXPECT_TRUE(r.header("retry-after"));
    }
    EXPECT_EQ(app().send("GET", "/api/calendar/events", u).status, 200);  // reads have a window of their own
}

}  // namespace
}  // namespace pagelark::test
