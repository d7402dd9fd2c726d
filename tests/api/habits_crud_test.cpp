// Habit list, creation, update with plan versions and pauses, archive,
// delete, reorder and the preferences routes.
#include <thread>

#include "habits_fixture.hpp"

namespace pagelark::test {
namespace {

// Drives the habit list, edit, archive, delete, reorder and preference routes, compares the JSON
// answers and then reads the tables to see what was stored. Answers are mostly compared as text,
// so member order and number format (3.0, not 3) count. An accepted edit or archive raises the
// habit's revision by one, so the base_revision numbers written into a test follow from the
// accepted calls before them: adding or removing one shifts the rest. Expected dates hold only for
// the pinned clock, which starts on 2024-03-20 and which some tests move forward.
std::string def_of(const std::string& id, const std::string& rest) { return R"({"def":{"habitId":")" + id + "\"," + rest + "}}"; }

TEST_F(HabitsTest, CreateThenList) {
    auto u = user();
    // The padded name, unit and template id must come back trimmed. The request names no
    // plan_type, so the plan is daily and the weekdays [1,2] are dropped to null.
    auto r = post(u, "/api/habits",
                  R"({"name":" 喝水 ","kind":"count","target":3,"unit":" 杯 ","weekdays":[1,2],"icon":"💧","from_template_id":" t1 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The server chooses the id, so it is read from the answer and spliced into the expected texts
    // below.
    std::string id(json(r.body).at("def").at("habitId").as_string());
    ASSERT_EQ(id.size(), 36u);
    // Everything after habitId, shared by the creation answer and the list entry. A member added
    // to the answer or moved within it has to be changed here too.
    const std::string view =
        R"("name":"喝水","icon":"💧","color":"","group":"","prompt":"","favorite":false,"showInTodo":true,"sortOrder":0,)"
        R"("startDate":"2024-03-20","endDate":null,"archived":false,"fromTemplateId":"t1","revision":1,"kind":"count",)"
        R"("target":3.0,"unit":"杯","planType":"daily","weekdays":null,"pauses":[],"pendingSchedule":null)";
    EXPECT_EQ(r.body, def_of(id, view));
    auto list = get(u, "/api/habits");
    EXPECT_EQ(list.body, R"({"defs":[{"habitId":")" + id + "\"," + view +
                             R"(}],"today":"2024-03-20","preferences":{"timezone":""}})");
    // Creation also writes the first plan version, in force from the start date. Without that row
    // there would be no plan for the day.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ? AND weekdays IS NULL AND "
                     "effective_from = '2024-03-20' AND target = 3",
                     id),
              1);

    // A "once" habit stores target 1 and no unit; a weekly one keeps its days.
    auto once = post(u, "/api/habits",
                     R"({"name":"冥想","kind":"once","target":5,"unit":"次","plan_type":"weekly","weekdays":[5,1],"start_date":"2024-4-1","end_date":"2024-04-01"})");
    ASSERT_EQ(once.status, 200) << once.body;
    // The once habit was sent target 5 and a unit, and neither is kept.
    auto d = json(once.body).at("def");
    EXPECT_EQ(d.at("target").as_double(), 1.0);
    EXPECT_EQ(d.at("unit").as_string(), "");
    // The days were sent as [5,1] and come back sorted and joined into one text.
    EXPECT_EQ(d.at("weekdays").as_string(), "1,5");
    // The unpadded "2024-4-1" is accepted and written out in full. It equals the end date, so a
    // habit that lasts a single day is allowed.
    EXPECT_EQ(d.at("startDate").as_string(), "2024-04-01");
    EXPECT_EQ(d.at("endDate").as_string(), "2024-04-01");
}

TEST_F(HabitsTest, CreateRefusals) {
    auto u = user();
    // Each body is meant to break one rule, and the exact message shows which one answered.
    // Weekday 9 gets the message for an empty choice, a unit of spaces counts as no unit, and an
    // empty body is stopped by the body validation.
    struct Case {
        std::string body, want;
    } cases[] = {
        {R"({"name":"a","kind":"once","target":1,"start_date":"2024-03-10","end_date":"2024-03-09"})",
         R"({"detail":"结束日期不能早于开始日期"})"},
        {R"({"name":"a","kind":"count","target":1,"plan_type":"weekly","weekdays":[9]})", R"({"detail":"每周频率至少选择一天"})"},
        {R"({"name":"a","kind":"count","target":1,"unit":"  "})", R"({"detail":"计数型需要单位（如「次」）"})"},
        {R"({"name":"a","kind":"value","target":1})", R"({"detail":"数值型需要单位（如「分钟」）"})"},
        {"", R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
    };
    for (const auto& c : cases) {
        auto r = post(u, "/api/habits", c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, c.want) << c.body;
    }
    // A refusal must come before anything is written, so the user still has no habit after all the
    // cases.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habits WHERE user_id = ?", u.id), 0);
    // Built by hand because the get and post helpers act for a user, and this request must carry
    // no login.
    TestRequest anon("GET", "/api/habits");
    EXPECT_EQ(call(router_, anon.build()).status, 401);
}

TEST_F(HabitsTest, UpdateChangesPlanInPlaceOrFromTomorrow) {
    auto u = user();
    // Left open after base_revision: each call appends the revision it expects and the members it
    // changes, so the other members stay equal from call to call.
    const std::string body = R"({"name":"喝水","kind":"count","unit":"杯","base_revision":)";
    // Without day records the version in force is changed in place.
    auto fresh = create_daily(u);
    auto r = put(u, "/api/habits/" + fresh, body + R"(1,"target":5})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = json(r.body).at("def");
    EXPECT_EQ(d.at("target").as_double(), 5.0);
    // Nothing waits for tomorrow, because the version already in force took the new target.
    EXPECT_TRUE(d.at("pendingSchedule").is_null());
    EXPECT_EQ(d.at("revision").as_int64(), 2);
    EXPECT_TRUE(d.at("favorite").as_bool());  // the update default
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ? AND target = 5", fresh), 1);

    // With a day record a new version starts tomorrow; today keeps the old plan.
    auto used = create_daily(u);
    // This one increment is what separates `used` from `fresh`: it creates a day record, and from
    // then on today's plan may not be rewritten.
    ASSERT_EQ(op(u, used, "2024-03-20", "increment").status, 200);
    r = put(u, "/api/habits/" + used, body + R"(1,"target":5})");
    ASSERT_EQ(r.status, 200) << r.body;
    // One search covers both halves of the rule: target 3 still in force today, and target 5
    // waiting from the 21st.
    EXPECT_NE(r.body.find(R"("target":3.0,"unit":"杯","planType":"daily","weekdays":null,"pauses":[],"pendingSchedule":{"effectiveFrom":"2024-03-21","kind":"count","target":5.0,"unit":"杯","planType":"daily","weekdays":null,"pauses":[]}})"),
              std::string::npos)
        << r.body;
    // Back to today's plan: nothing written, the waiting version stays.
    r = put(u, "/api/habits/" + used, body + R"(2,"target":3})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The new plan is compared with today's, not with the waiting one. Target 3 equals today's, so
    // no row is added and the 5 goes on waiting. The revision still moves from 2 to 3, as the next
    // call needs.
    EXPECT_EQ(json(r.body).at("def").at("pendingSchedule").at("target").as_double(), 5.0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ?", used), 2);
    // A third plan adds a second version from tomorrow, which rules then.
    r = put(u, "/api/habits/" + used, body + R"(3,"target":7})");
    EXPECT_EQ(json(r.body).at("def").at("pendingSchedule").at("target").as_double(), 5.0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ?", used), 3);
    // 04:00 UTC is noon in Shanghai, so it is now the 21st there and both waiting versions, 5 and
    // 7, have reached their start date.
    process().clock.pin(utc(2024, 3, 21, 4));
    auto list = json(get(u, "/api/habits").body).at("defs").as_array();
    // The list holds `fresh` as well, so the habit is picked out by its id.
    for (const auto& def : list)
        if (def.at("habitId").as_string() == used) EXPECT_EQ(def.at("target").as_double(), 7.0);

    // The start date is fixed once there is history.
    r = put(u, "/api/habits/" + used, body + R"(4,"target":7,"start_date":"2024-03-01"})");
    // Creation and three accepted updates make revision 4 the current one. The 409 therefore comes
    // from the date rule and not from a revision conflict, which has the same status but another
    // text.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"已有打卡记录，开始日期不可再修改"})");
    // Without history it moves and the version keeps its date.
    r = put(u, "/api/habits/" + fresh, body + R"(2,"target":5,"start_date":"2024-03-01"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the start date differs from the previous update, and it may move into the past.
    EXPECT_EQ(json(r.body).at("def").at("startDate").as_string(), "2024-03-01");
}

TEST_F(HabitsTest, UpdateRevisionChecks) {
    auto u = user();
    auto id = create_daily(u);
    // base_revision has no default. Leaving it out is a 422 that echoes the whole body as input,
    // not a conflict.
    auto r = put(u, "/api/habits/" + id, R"({"name":"x","kind":"once","target":1})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body,
              R"({"detail":[{"type":"missing","loc":["body","base_revision"],"msg":"Field required","input":{"name":"x","kind":"once","target":1}}]})");
    // A new habit is at revision 1, so 0 is out of date. The message names the current version.
    r = put(u, "/api/habits/" + id, R"({"name":"x","kind":"once","target":1,"base_revision":0})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"保存冲突：习惯已被其他端修改（当前版本 1），请刷新后重试"})");
    // The revision is checked before the plan rules.
    r = put(u, "/api/habits/" + id, R"({"name":"x","kind":"value","target":1,"base_revision":0})");
    // This body also has a value habit without a unit, which would be a 422 on its own. The 409
    // shows which check runs first.
    EXPECT_EQ(r.status, 409);
    r = put(u, "/api/habits/no-such-habit", R"({"name":"x","kind":"once","target":1,"base_revision":1})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"习惯不存在"})");
    // Another user's habit is answered like one that does not exist, even with the right revision.
    auto other = user();
    EXPECT_EQ(put(other, "/api/habits/" + id, R"({"name":"x","kind":"once","target":1,"base_revision":1})").status, 404);
}

TEST_F(HabitsTest, UpdateReplacesTextsAndKeepsTheArchive) {
    auto u = user();
    // Fills the optional texts and the end date, so that the update below has something to clear
    // by leaving them out.
    auto id = create(u, R"({"name":"读书","kind":"once","target":1,"icon":"📚","color":"red","group":"g","prompt":"p","end_date":"2024-12-31"})");
    // Archiving counts as a change and moves the revision to 2, which the update must send.
    ASSERT_EQ(post(u, "/api/habits/" + id + "/archive", R"({"archived":true,"base_revision":1})").status, 200);
    auto r = put(u, "/api/habits/" + id, R"({"name":"  读书  ","kind":"once","target":1,"base_revision":2,"favorite":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    // An update replaces the whole definition: members left out fall back to their defaults
    // instead of keeping the old text. The archived state is not one of them and survives.
    EXPECT_NE(r.body.find(R"("name":"读书","icon":"","color":"","group":"","prompt":"","favorite":false,"showInTodo":true,)"
                          R"("sortOrder":0,"startDate":"2024-03-20","endDate":null,"archived":true,)"),
              std::string::npos)
        << r.body;
    // Creation, archive and update give revision 3.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habits WHERE id = ? AND icon = '' AND end_date IS NULL AND revision = 3", id), 1);
}

TEST_F(HabitsTest, ConcurrentUpdatesWithOneRevision) {
    auto u = user();
    auto id = create_daily(u);
    // Each thread writes only its own response, and both are read after the joins, so no lock is
    // needed.
    TestResponse a, b;
    auto send_update = [&](TestResponse& out, std::string name) {
        // Both threads claim revision 1. Whichever is applied first moves the habit to 2 and
        // leaves the other out of date.
        out = put(u, "/api/habits/" + id, R"({"name":")" + name + R"(","kind":"count","target":3,"unit":"杯","base_revision":1})");
    };
    std::thread t1([&] { send_update(a, "A"); });
    std::thread t2([&] { send_update(b, "B"); });
    t1.join();
    t2.join();
    // Either thread may win, so the statuses are compared without regard to order.
    std::multiset<int> statuses{a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << a.body << " / " << b.body;
    // Creation plus exactly one accepted update. A 3 here would mean that both had been applied.
    EXPECT_EQ(scalar("SELECT revision FROM habits WHERE id = ?", id), 2);
}

TEST_F(HabitsTest, PausesStartAndEnd) {
    auto u = user();
    auto id = create_daily(u);
    // The plan members equal those of the created habit, so only the pause changes between the
    // calls.
    const std::string body = R"({"name":"喝水","kind":"count","target":3,"unit":"杯","base_revision":)";
    auto r = put(u, "/api/habits/" + id, body + R"(1,"paused":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // A pause without a known end is written with 9999-12-31 as its last day.
    EXPECT_NE(r.body.find(R"("pauses":[{"from":"2024-03-20","to":"9999-12-31"}])"), std::string::npos) << r.body;
    // The column keeps a space after each colon and comma while the answer has none, hence two
    // spellings of the same list.
    EXPECT_EQ(scalar<std::string>("SELECT pauses FROM habit_schedules WHERE habit_id = ?", id),
              R"([{"from": "2024-03-20", "to": "9999-12-31"}])");
    // Already paused today: nothing appended.
    r = put(u, "/api/habits/" + id, body + R"(2,"paused":true})");
    EXPECT_NE(r.body.find(R"("pauses":[{"from":"2024-03-20","to":"9999-12-31"}])"), std::string::npos) << r.body;
    // Ended two days later: the pause now ends yesterday.
    process().clock.pin(utc(2024, 3, 22, 4));
    // Both ends of a pause are included. Resuming on the 22nd ends it on the 21st, so the day of
    // resuming counts again.
    r = put(u, "/api/habits/" + id, body + R"(3,"paused":false})");
    EXPECT_NE(r.body.find(R"("pauses":[{"from":"2024-03-20","to":"2024-03-21"}])"), std::string::npos) << r.body;
    // Paused and resumed on the same day: the pause disappears.
    put(u, "/api/habits/" + id, body + R"(4,"paused":true})");
    // A pause begun on the 22nd would have to end on the 21st, before its own start, so it is
    // removed. The earlier, finished pause must stay untouched.
    r = put(u, "/api/habits/" + id, body + R"(5,"paused":false})");
    EXPECT_NE(r.body.find(R"("pauses":[{"from":"2024-03-20","to":"2024-03-21"}])"), std::string::npos) << r.body;
    EXPECT_EQ(scalar<std::string>("SELECT pauses FROM habit_schedules WHERE habit_id = ?", id),
              R"([{"from": "2024-03-20", "to": "2024-03-21"}])");
}

TEST_F(HabitsTest, ArchiveAndDelete) {
    auto u = user();
    auto id = create_daily(u);
    auto r = post(u, "/api/habits/" + id + "/archive", R"({"archived":true,"base_revision":0})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"保存冲突：习惯已被其他端修改（当前版本 1），请刷新后重试"})");
    r = post(u, "/api/habits/" + id + "/archive", R"({"archived":true,"base_revision":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json(r.body).at("def").at("archived").as_bool());
    EXPECT_EQ(json(r.body).at("def").at("revision").as_int64(), 2);
    // The exact time can be compared only because the clock is pinned.
    EXPECT_EQ(scalar<std::string>("SELECT CAST(archived_at AS CHAR) FROM habits WHERE id = ?", id), "2024-03-20 12:00:00");
    EXPECT_EQ(json(get(u, "/api/habits").body).at("defs").as_array().size(), 1u);  // still listed
    // The same route takes a habit out of the archive. That makes revision 3, which the deletes
    // below rely on.
    r = post(u, "/api/habits/" + id + "/archive", R"({"archived":false,"base_revision":2})");
    EXPECT_FALSE(json(r.body).at("def").at("archived").as_bool());

    EXPECT_EQ(post(u, "/api/habits/" + id + "/delete", "{}").status, 422);
    r = post(u, "/api/habits/" + id + "/delete", R"({"base_revision":1})");
    EXPECT_EQ(r.status, 409);
    // The conflict text for a delete does not name the current version, unlike the one for
    // archiving.
    EXPECT_EQ(r.body, R"({"detail":"保存冲突：习惯已被其他端修改，请刷新后重试"})");
    auto other = user();
    // Sent with the correct revision, so only the ownership check can refuse it.
    r = post(other, "/api/habits/" + id + "/delete", R"({"base_revision":3})");
    EXPECT_EQ(r.body, R"({"detail":"习惯不存在"})");
    r = post(u, "/api/habits/" + id + "/delete", R"({"base_revision":3})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // A repeated delete is told that the habit is deleted, not that it does not exist, and an
    // update gets the same answer.
    r = post(u, "/api/habits/" + id + "/delete", R"({"base_revision":3})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"习惯已删除"})");
    EXPECT_EQ(put(u, "/api/habits/" + id, R"({"name":"x","kind":"once","target":1,"base_revision":3})").body,
              R"({"detail":"习惯已删除"})");
    EXPECT_EQ(get(u, "/api/habits").body, R"({"defs":[],"today":"2024-03-20","preferences":{"timezone":""}})");
    // A deleted habit also leaves the totals.
    EXPECT_EQ(get(u, "/api/habits/stats").body, R"({"habits":0,"days":0})");
}

TEST_F(HabitsTest, Reorder) {
    // Returns the positions in the order of the ids passed in, so the expected lists read as X, Y,
    // Z and not in display order.
    auto order = [&](const std::vector<std::string>& ids) {
        std::vector<std::int64_t> out;
        for (const auto& id : ids) out.push_back(scalar("SELECT sort_order FROM habits WHERE id = ?", id));
        return out;
    };
    // Distinct creation dates give the three habits a definite order by age, however quickly they
    // were created.
    auto setup = [&](const User& u) {
        std::vector<std::string> ids{create_daily(u), create_daily(u), create_daily(u)};  // X, Y, Z
        for (int i = 0; i < 3; ++i)
            exec("UPDATE habits SET created_at = ? WHERE id = ?", "2024-01-0" + std::to_string(i + 1) + " 00:00:00", ids[i]);
        return ids;
    };
    auto u = user();
    auto ids = setup(u);
    auto r = post(u, "/api/habits/reorder", R"({"ids":[")" + ids[1] + R"(",")" + ids[0] + R"("]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Y was named first and gets 0, X gets 1, and Z, which was not named, follows with 2.
    EXPECT_EQ(order(ids), (std::vector<std::int64_t>{1, 0, 2}));
    auto defs = json(r.body).at("defs").as_array();
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].at("habitId").as_string(), ids[1]);

    auto v = user();
    auto ids2 = setup(v);
    post(v, "/api/habits/reorder", R"({"ids":["no-such-habit",")" + ids2[0] + R"("]})");
    // The unknown id is not refused but uses up position 0, so X lands on 1. The unnamed Y and Z
    // get 1 and 2.
    EXPECT_EQ(order(ids2), (std::vector<std::int64_t>{1, 1, 2}));
    EXPECT_EQ(post(v, "/api/habits/reorder", R"({"ids":[]})").status, 422);
}

TEST_F(HabitsTest, PreferencesRoutes) {
    auto u = user();
    // A user who has saved nothing gets an empty zone, and today is then the Shanghai date.
    EXPECT_EQ(get(u, "/api/habits/preferences").body, R"({"timezone":"","today":"2024-03-20"})");
    auto r = put(u, "/api/habits/preferences", R"({"timezone":"  Pacific/Kiritimati  "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"timezone":"Pacific/Kiritimati","today":"2024-03-20"})");
    process().clock.pin(utc(2024, 3, 20, 10));  // midnight in Kiritimati, 18:00 in Shanghai
    // Kiritimati is 14 hours ahead of UTC, so 10:00 UTC is 24:00 there, the first moment of the
    // 21st. The habit list must follow the same saved zone.
    EXPECT_EQ(get(u, "/api/habits/preferences").body, R"({"timezone":"Pacific/Kiritimati","today":"2024-03-21"})");
    EXPECT_EQ(json(get(u, "/api/habits").body).at("today").as_string(), "2024-03-21");
    // Zone names are matched with their exact case. A null zone and a body that is a list fail
    // earlier, in the body validation.
    struct Case {
        std::string body, want;
    } refused[] = {
        {R"({"timezone":"asia/shanghai"})", R"({"detail":"时区名不合法（需 IANA 名称，如 Asia/Shanghai）"})"},
        {R"({"timezone":null})",
         R"({"detail":[{"type":"string_type","loc":["body","timezone"],"msg":"Input should be a valid string","input":null}]})"},
        {"[]",
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[]}]})"},
    };
    for (const auto& c : refused) {
        auto x = put(u, "/api/habits/preferences", c.body);
        EXPECT_EQ(x.status, 422) << c.body;
        EXPECT_EQ(x.body, c.want) << c.body;
    }
    std::string long_zone(65, 'a');
    EXPECT_NE(put(u, "/api/habits/preferences", R"({"timezone":")" + long_zone + "\"}").body.find("string_too_long"),
              std::string::npos);
    // Leaving the zone out clears it, and today goes back to the 20th, since it is 18:00 in
    // Shanghai.
    EXPECT_EQ(put(u, "/api/habits/preferences", "{}").body, R"({"timezone":"","today":"2024-03-20"})");
    // The zone was saved and later cleared, and both writes went to the same row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_preferences WHERE user_id = ?", u.id), 1);

    // Two first writes at once still leave one row.
    auto v = user();
    std::thread t1([&] { put(v, "/api/habits/preferences", R"({"timezone":"Asia/Tokyo"})"); });
    std::thread t2([&] { put(v, "/api/habits/preferences", R"({"timezone":"Asia/Tokyo"})"); });
    t1.join();
    t2.join();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_preferences WHERE user_id = ?", v.id), 1);
}

}  // namespace
}  // namespace pagelark::test
