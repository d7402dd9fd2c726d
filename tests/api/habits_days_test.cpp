// Day operations (five actions, replays, backfill, refused dates, parallel
// requests) and the today, day-range and month views.
#include <thread>
#include <vector>

#include "habits_fixture.hpp"

namespace pagelark::test {
namespace {

// Sends operations on single habit days and checks the answer, the day's row and the operation log
// against each other, then reads days back through the today, range and month views. A day keeps a
// snapshot of its plan and a revision of its own, separate from the habit's. An operation id
// counts once: sending it again returns the logged outcome. Tests that need days no operation
// would produce insert the rows directly. Steps within a test build on each other through the
// pinned clock, the revisions and the values already reached, so their order matters.
class HabitDaysTest : public HabitsTest {
protected:
    // Writes a day past the route: no date check, no cap at the target and no log row. The plan
    // text is stored as given, even when it is empty or not JSON. The row has revision 0 and no
    // recording time. The plan is the last parameter but is bound before value and skipped, to
    // match the column list.
    void add_day(const User& u, const std::string& habit, const std::string& date, double value, bool skipped,
                 const std::string& plan) {
        exec("INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, backfill, revision, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0, NOW())",
             u.id, habit, date, plan, value, skipped);
    }
    // Works only on an accepted operation, since the body of a refusal has no "day" member to
    // read.
    static double value_of(const TestResponse& r) { return json(r.body).at("day").at("value").as_double(); }
};

TEST_F(HabitDaysTest, IncrementAndReplay) {
    auto u = user();
    auto once = create(u, R"({"name":"冥想","kind":"once","target":1})");
    // The operation id is given explicitly because the log rows are looked up by it below.
    auto r = op(u, once, "2024-03-20", "increment", "", "first-operation");
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared three times: after the first increment, after one that changes nothing and after a
    // replay. Equal text means that neither the revision nor the recording time moved.
    const std::string day = R"({"habitId":")" + once +
                            R"(","localDate":"2024-03-20","value":1.0,"skipped":false,"note":null,"backfill":false,)"
                            R"("recordedAt":"2024-03-20T12:00:00","revision":1,"plan":{"kind":"once","target":1.0,"unit":"","plan":{"type":"daily"}}})";
    EXPECT_EQ(r.body, R"({"replayed":false,"applied":true,"day":)" + day + "}");
    // The day stores its own copy of the plan, so later plan changes cannot alter what the day was
    // measured against.
    EXPECT_EQ(scalar<std::string>("SELECT plan_json FROM habit_days WHERE habit_id = ?", once),
              R"({"kind": "once", "target": 1.0, "unit": "", "plan": {"type": "daily"}})");
    // The log keeps all four parameters and writes null for those the request did not send.
    EXPECT_EQ(scalar<std::string>("SELECT params FROM habit_operations WHERE operation_id = 'first-operation'"),
              R"({"value": null, "previous_value": null, "skipped": null, "note": null})");
    // The request named no source, and the log enters "web" for it.
    EXPECT_EQ(scalar<std::string>("SELECT source FROM habit_operations WHERE operation_id = 'first-operation'"), "web");

    // Unchanged: applied false, the id is spent, the row records the outcome.
    process().clock.advance(std::chrono::seconds(30));
    r = op(u, once, "2024-03-20", "increment", R"(,"source":"")", "second-operation");
    EXPECT_EQ(r.body, R"({"replayed":false,"applied":false,"day":)" + day + "}");
    // An operation without effect is still logged, with applied 0 and the value it found, so a
    // repeat of its id can be answered.
    EXPECT_EQ(scalar("SELECT applied FROM habit_operations WHERE operation_id = 'second-operation'"), 0);
    EXPECT_EQ(scalar<double>("SELECT result_value FROM habit_operations WHERE operation_id = 'second-operation'"), 1.0);

    // A repeat answers the stored outcome with the day as it is now.
    r = op(u, once, "2024-03-19", "set_note", R"(,"note":"again")", "first-operation");
    // The id alone decides. The other date, action and note of this request are ignored, and
    // "applied" is the outcome of the first call.
    EXPECT_EQ(r.body, R"({"replayed":true,"applied":true,"day":)" + day + "}");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_operations WHERE user_id = ?", u.id), 2);

    // Count habits stop at their target.
    auto count = create_daily(u);
    // The target is 3, so these three increments all count and the fourth has nothing left to add.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(json(op(u, count, "2024-03-20", "increment").body).at("applied").as_bool());
    r = op(u, count, "2024-03-20", "increment");
    EXPECT_FALSE(json(r.body).at("applied").as_bool());
    EXPECT_EQ(value_of(r), 3.0);
    // The fourth increment did not raise the day's revision.
    EXPECT_EQ(json(r.body).at("day").at("revision").as_int64(), 3);
}

TEST_F(HabitDaysTest, RevisionedActions) {
    auto u = user();
    auto count = create_daily(u);
    // The steps run on one day and depend on each other. The value 5 is lowered to 3 (revision 1),
    // the undo returns to 1 (revision 2), the skip keeps that value (revision 3) and the note
    // needs no revision. Refused steps change neither value nor revision. For status 200 the last
    // member is the expected value, otherwise it is the exact body.
    struct Step {
        std::string action, extra;
        int status;
        std::string body_or_value;
    } steps[] = {
        {"set_value", R"(,"value":5)", 409, R"({"detail":"此操作需要携带版本号（base_revision）"})"},
        {"set_value", R"(,"value":5,"base_revision":1)", 409, R"({"detail":"保存冲突：该日记录已被更新（当前版本 0），请刷新后重试"})"},
        {"set_value", R"(,"base_revision":0)", 422, R"({"detail":"数值不合法"})"},
        {"set_value", R"(,"value":-1,"base_revision":0)", 422, R"({"detail":"数值不合法"})"},
        {"set_value", R"(,"value":"5","base_revision":0)", 200, "3"},  // lowered to the target
        {"undo", R"(,"previous_value":3,"base_revision":1)", 409, R"({"detail":"撤销已过期，请刷新后重试"})"},
        {"undo", R"(,"base_revision":1)", 409, R"({"detail":"撤销已过期，请刷新后重试"})"},
        {"undo", R"(,"previous_value":4,"base_revision":1)", 409, R"({"detail":"撤销已过期，请刷新后重试"})"},
        {"undo", R"(,"previous_value":1,"base_revision":1)", 200, "1"},
        {"set_skipped", R"(,"base_revision":2)", 422, R"({"detail":"缺少 skipped 参数"})"},
        {"set_skipped", R"(,"skipped":"yes","base_revision":2)", 200, "1"},
        {"increment", "", 422, R"({"detail":"跳过日不可打卡，请先取消跳过"})"},
        {"set_value", R"(,"value":2,"base_revision":3)", 422, R"({"detail":"跳过日不可打卡，请先取消跳过"})"},
        {"set_note", R"(,"note":"  好  ")", 200, "1"},
    };
    // The undo steps show its range: with 3 reached, a previous value of 3, of 4 or none at all is
    // refused although the revision is right, while 1 lies below the current value and is
    // accepted.
    for (const auto& s : steps) {
        auto r = op(u, count, "2024-03-20", s.action, s.extra);
        EXPECT_EQ(r.status, s.status) << s.action << s.extra << " " << r.body;
        if (s.status == 200)
            EXPECT_EQ(value_of(r), std::stod(s.body_or_value)) << s.action << s.extra;
        else
            EXPECT_EQ(r.body, s.body_or_value) << s.action << s.extra;
    }
    // The day stores the note trimmed, while the log entry checked below keeps its spaces.
    EXPECT_EQ(scalar<std::string>("SELECT note FROM habit_days WHERE habit_id = ?", count), "好");
    // Each operation keeps what it asked, as sent after the body rules.
    struct Kept {
        // Types are converted before logging, so "5" is kept as 5.0 and "yes" as true. The cap
        // comes later: the log says 5.0 where the day got 3.
        std::string action, params;
    } kept[] = {
        {"set_value", R"({"value": 5.0, "previous_value": null, "skipped": null, "note": null})"},
        {"undo", R"({"value": null, "previous_value": 1.0, "skipped": null, "note": null})"},
        {"set_skipped", R"({"value": null, "previous_value": null, "skipped": true, "note": null})"},
        {"set_note", R"({"value": null, "previous_value": null, "skipped": null, "note": "  好  "})"},
    };
    // An action may have several log rows, so the oldest applied one is taken.
    for (const auto& k : kept)
        EXPECT_EQ(scalar<std::string>("SELECT params FROM habit_operations WHERE habit_id = ? AND action = ? AND "
                                      "applied = 1 ORDER BY id LIMIT 1",
                                      count, k.action),
                  k.params)
            << k.action;
    // A blank note clears the stored one to NULL. It is the fifth accepted operation, after
    // set_value, undo, set_skipped and the first note, which gives the log count below.
    EXPECT_EQ(op(u, count, "2024-03-20", "set_note", R"(,"note":"   ")").status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_days WHERE habit_id = ? AND note IS NULL", count), 1);
    EXPECT_EQ(op(u, count, "2024-03-20", "set_note", R"(,"note":")" + std::string(600, 'x') + "\"").status, 422);
    // Refused operations leave no log row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_operations WHERE user_id = ?", u.id), 5);

    auto once = create(u, R"({"name":"a","kind":"once","target":1})");
    // A once habit does not take a part of its single unit.
    EXPECT_EQ(op(u, once, "2024-03-20", "set_value", R"(,"value":0.5,"base_revision":0)").body, R"({"detail":"数值不合法"})");
    // A value habit takes its number only through set_value. The target 30 is no ceiling for it:
    // 45.5 is kept, where a count habit would be lowered.
    auto value = create(u, R"({"name":"a","kind":"value","target":30,"unit":"分钟"})");
    EXPECT_EQ(op(u, value, "2024-03-20", "increment").body, R"({"detail":"数值型习惯请直接录入数值"})");
    EXPECT_EQ(value_of(op(u, value, "2024-03-20", "set_value", R"(,"value":45.5,"base_revision":0)")), 45.5);
}

TEST_F(HabitDaysTest, DatesBackfillAndSnapshots) {
    auto u = user();
    // The early start date leaves past days open for backfill.
    auto id = create_daily(u, R"(,"start_date":"2024-03-01")");
    auto r = op(u, id, "2024-03-21", "increment");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"detail":"此日期不可打卡（future）"})");
    // 2024 is a leap year, so this is a real date, the day right before the start. It is refused
    // for its place and not for its form.
    EXPECT_EQ(op(u, id, "2024-02-29", "increment").body, R"({"detail":"此日期不可打卡（before-start）"})");
    EXPECT_EQ(op(u, id, "2024-03-21", "increment", R"(,"tz":"Pacific/Kiritimati")").body,
              R"({"detail":"此日期不可打卡（future）"})");  // 18:00 there too
    process().clock.pin(utc(2024, 3, 20, 10, 30));  // 00:30 on the 21st in Kiritimati
    // The zone sent with the operation decides what today is. In Shanghai it is still 18:30 on the
    // 20th, so without it the 21st would be in the future.
    EXPECT_EQ(op(u, id, "2024-03-21", "increment", R"(,"tz":"Pacific/Kiritimati")").status, 200);
    // The same zone in lower case is refused and not ignored.
    EXPECT_EQ(op(u, id, "2024-03-21", "increment", R"(,"tz":"pacific/kiritimati")").status, 422);
    EXPECT_EQ(op(u, "no-such-habit", "2024-03-20", "increment").body, R"({"detail":"习惯不存在"})");

    // A past day: created with the plan of its day, marked as backfill.
    r = op(u, id, "2024-03-05", "increment");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json(r.body).at("day").at("backfill").as_bool());
    // This is the moment of entry in Shanghai time (10:30 UTC plus 8 hours), not a time on the day
    // that was filled in.
    EXPECT_EQ(json(r.body).at("day").at("recordedAt").as_string(), "2024-03-20T18:30:00");
    process().clock.advance(std::chrono::minutes(5));
    r = op(u, id, "2024-03-05", "increment");
    EXPECT_EQ(json(r.body).at("day").at("recordedAt").as_string(), "2024-03-20T18:30:00");  // the first change

    // After a plan change the old day keeps its snapshot.
    ASSERT_EQ(put(u, "/api/habits/" + id, R"({"name":"喝水","kind":"count","target":10,"unit":"杯","base_revision":1})").status,
              200);
    // The habit already has day records, so the target 10 applies from the 21st. By the 22nd it is
    // in force.
    process().clock.pin(utc(2024, 3, 22, 4));
    // The 5th of March already holds 2. Two more increments would make 4, but the day's own
    // snapshot stops them at 3, not at the new target 10.
    for (int i = 0; i < 2; ++i) op(u, id, "2024-03-05", "increment");
    EXPECT_EQ(scalar<double>("SELECT value FROM habit_days WHERE habit_id = ? AND local_date = '2024-03-05'", id), 3.0);
    // A day first touched now takes its snapshot from the new plan.
    r = op(u, id, "2024-03-22", "increment");
    EXPECT_EQ(json(r.body).at("day").at("plan").at("target").as_double(), 10.0) << r.body;

    // Paused, unplanned and archived days.
    auto weekly = create(u, R"({"name":"w","kind":"once","target":1,"plan_type":"weekly","weekdays":[1],"start_date":"2024-03-01"})");
    // The 20th is a Wednesday and the plan has only Mondays. The 18th is a Monday, so the next
    // operation is accepted.
    EXPECT_EQ(op(u, weekly, "2024-03-20", "increment").body, R"({"detail":"此日期不可打卡（unplanned）"})");
    EXPECT_EQ(op(u, weekly, "2024-03-18", "increment").status, 200);
    // A weekly snapshot carries its weekdays as text, next to the type.
    EXPECT_EQ(scalar<std::string>("SELECT plan_json FROM habit_days WHERE habit_id = ?", weekly),
              R"({"kind": "once", "target": 1.0, "unit": "", "plan": {"type": "weekly", "weekdays": "1"}})");
    put(u, "/api/habits/" + weekly,
        R"({"name":"w","kind":"once","target":1,"plan_type":"weekly","weekdays":[1],"base_revision":1,"paused":true})");
    // The 25th is a planned Monday, but it also lies ahead of the pinned 22nd. The answer names
    // the pause, so that reason comes before "future".
    EXPECT_EQ(op(u, weekly, "2024-03-25", "increment").body, R"({"detail":"此日期不可打卡（paused）"})");
    // Creation and the plan change make the habit's revision 2. The day operations in between did
    // not raise it.
    post(u, "/api/habits/" + id + "/archive", R"({"archived":true,"base_revision":2})");
    process().clock.pin(utc(2024, 3, 23, 4));
    EXPECT_EQ(op(u, id, "2024-03-23", "increment").body, R"({"detail":"此日期不可打卡（after-end）"})");
    EXPECT_EQ(op(u, id, "2024-03-22", "increment").status, 200);  // archived on the 22nd: still that day
}

TEST_F(HabitDaysTest, ParallelIncrementsAndReplays) {
    auto u = user();
    // The target lies far above the number of increments sent, so the cap cannot hide a lost or
    // doubled one.
    auto id = create(u, R"({"name":"俯卧撑","kind":"count","target":100,"unit":"个"})");
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so the vector
    // needs no lock.
    std::vector<int> statuses(20);
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] { statuses[i] = op(u, id, "2024-03-20", "increment", "", "parallel-" + std::to_string(i)).status; });
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    // No day row exists when the twenty threads start. They must agree on a single one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_days WHERE habit_id = ?", id), 1);
    // Twenty accepted increments must give value 20 and revision 20. A lower number would mean
    // that one overwrote another.
    EXPECT_EQ(scalar<double>("SELECT value FROM habit_days WHERE habit_id = ?", id), 20.0);
    EXPECT_EQ(scalar("SELECT revision FROM habit_days WHERE habit_id = ?", id), 20);

    // First operations on many habits at once do not get in each other's way.
    threads.clear();
    std::vector<std::string> many;
    // The habits are created one after another first, so the threads compete only over their first
    // day operations.
    for (int i = 0; i < 12; ++i) many.push_back(create_daily(u));
    std::vector<int> first(many.size());
    for (std::size_t i = 0; i < many.size(); ++i)
        threads.emplace_back([&, i] { first[i] = op(u, many[i], "2024-03-20", "increment", "", "first-operation-" + std::to_string(i)).status; });
    for (auto& t : threads) t.join();
    for (int s : first) EXPECT_EQ(s, 200);

    // One operation id sent several times at once counts once.
    threads.clear();
    std::vector<std::string> bodies(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { bodies[i] = op(u, id, "2024-03-20", "increment", "", "same-operation-id").body; });
    for (auto& t : threads) t.join();
    // Counts the answers that did the work themselves. The others are replays and still say
    // applied, because they repeat the logged outcome.
    int fresh = 0;
    for (const auto& b : bodies) {
        auto v = json(b);
        EXPECT_TRUE(v.at("applied").as_bool()) << b;
        if (!v.at("replayed").as_bool()) ++fresh;
    }
    EXPECT_EQ(fresh, 1);
    // The 20 from before plus one, although the request was sent six times.
    EXPECT_EQ(scalar<double>("SELECT value FROM habit_days WHERE habit_id = ?", id), 21.0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_operations WHERE operation_id = 'same-operation-id'"), 1);
}

TEST_F(HabitDaysTest, TodayView) {
    auto u = user();
    EXPECT_EQ(get(u, "/api/habits/today").body, R"({"localDate":"2024-03-20","items":[]})");
    auto plain = create_daily(u);
    auto fav = create_daily(u);
    auto fav2 = create_daily(u);
    auto archived = create_daily(u);
    // The pinned 20th is a Wednesday: this plan includes it through day 3, while the next one has
    // only Fridays and must stay out of the view.
    auto monday = create(u, R"({"name":"w","kind":"once","target":1,"plan_type":"weekly","weekdays":[1,3]})");
    auto friday = create(u, R"({"name":"w","kind":"once","target":1,"plan_type":"weekly","weekdays":[5]})");
    auto paused = create_daily(u);
    // Written directly so that favourites and positions disagree: `plain` has the lowest position
    // and still has to come after both favourites.
    exec("UPDATE habits SET favorite = 1, sort_order = 5 WHERE id = ?", fav);
    exec("UPDATE habits SET favorite = 1, sort_order = 2 WHERE id = ?", fav2);
    exec("UPDATE habits SET sort_order = 1 WHERE id = ?", plain);
    exec("UPDATE habits SET sort_order = 3 WHERE id = ?", monday);
    // Archived today, the habit leaves this view at once.
    post(u, "/api/habits/" + archived + "/archive", R"({"archived":true,"base_revision":1})");
    put(u, "/api/habits/" + paused, R"({"name":"p","kind":"once","target":1,"base_revision":1,"paused":true})");
    op(u, plain, "2024-03-20", "increment");
    auto r = get(u, "/api/habits/today");
    auto items = json(r.body).at("items").as_array();
    std::vector<std::string> ids;
    for (const auto& i : items) ids.emplace_back(i.at("habitId").as_string());
    // Favourites come first, each group in order of position: 2 and 5, then 1 and 3. The archived,
    // Friday and paused habits are absent.
    EXPECT_EQ(ids, (std::vector<std::string>{fav2, fav, plain, monday})) << r.body;
    auto item = [](const std::string& id, const std::string& members) { return R"({"habitId":")" + id + "\"," + members + "}"; };
    // The members shared by the habits from create_daily, so that the entries below differ only in
    // value, revision, favourite and position.
    const std::string daily = R"("name":"喝水","icon":"","kind":"count","target":3.0,"unit":"杯",)";
    // A habit without a day record shows value 0 and revision 0, the base revision a first
    // set_value has to send. Only `plain` was incremented and has 1 for both.
    EXPECT_EQ(r.body,
              R"({"localDate":"2024-03-20","items":[)" +
                  item(fav2, daily + R"("value":0.0,"favorite":true,"skipped":false,"revision":0,"sortOrder":2)") + "," +
                  item(fav, daily + R"("value":0.0,"favorite":true,"skipped":false,"revision":0,"sortOrder":5)") + "," +
                  item(plain, daily + R"("value":1.0,"favorite":false,"skipped":false,"revision":1,"sortOrder":1)") +
                  "," +
                  item(monday, R"("name":"w","icon":"","kind":"once","target":1.0,"unit":"","value":0.0,)"
                               R"("favorite":false,"skipped":false,"revision":0,"sortOrder":3)") +
                  "]}");
    (void)friday;
}

TEST_F(HabitDaysTest, DayRange) {
    auto u = user();
    auto id = create_daily(u, R"(,"start_date":"2024-01-01")");
    // An empty plan text comes back as null. The incomplete plan on the 10th is passed on as it
    // is, without missing members being filled in.
    add_day(u, id, "2024-03-01", 1, false, "");
    add_day(u, id, "2024-03-10", 2, false, R"({"kind": "count"})");
    add_day(u, id, "2024-03-11", 2, false, "");
    // The ends are given in reverse order and one is unpadded, and both are accepted. Both end
    // days are included, and the 11th falls just outside.
    auto r = get(u, "/api/habits/days?from=2024-03-10&to=2024-3-1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"records":[{"habitId":")" + id +
                          R"(","localDate":"2024-03-01","value":1.0,"skipped":false,"note":null,"backfill":false,)"
                          R"("recordedAt":null,"revision":0,"plan":null},{"habitId":")" + id +
                          R"(","localDate":"2024-03-10","value":2.0,"skipped":false,"note":null,"backfill":false,)"
                          R"("recordedAt":null,"revision":0,"plan":{"kind":"count"}}]})");
    // With both ends counted, these are exactly 400 days: 366 in 2024 and 34 in 2025. One day more
    // is refused.
    EXPECT_EQ(get(u, "/api/habits/days?from=2024-01-01&to=2025-02-03").status, 200);
    r = get(u, "/api/habits/days?from=2024-01-01&to=2025-02-04");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"detail":"日期区间过大（最多 400 天）"})");
    EXPECT_EQ(get(u, "/api/habits/days").body,
              R"({"detail":[{"type":"missing","loc":["query","from"],"msg":"Field required","input":null},)"
              R"({"type":"missing","loc":["query","to"],"msg":"Field required","input":null}]})");
    // An empty date counts as given but invalid, so the message differs from the one for a missing
    // parameter.
    EXPECT_EQ(get(u, "/api/habits/days?from=&to=2024-01-01").body, R"({"detail":"from 不合法（需 YYYY-MM-DD）"})");
    EXPECT_EQ(get(u, "/api/habits/days?from=2024-01-01&to=x").body, R"({"detail":"to 不合法（需 YYYY-MM-DD）"})");
    // Comes last because a range that includes the 12th now fails: a stored plan that cannot be
    // parsed is an error and is not passed over.
    add_day(u, id, "2024-03-12", 2, false, "{bad");
    EXPECT_EQ(get(u, "/api/habits/days?from=2024-03-01&to=2024-03-31").status, 500);
}

TEST_F(HabitDaysTest, MonthView) {
    auto u = user();
    auto once = create(u, R"({"name":"a","kind":"once","target":1,"start_date":"2024-03-01"})");
    auto count = create_daily(u, R"(,"start_date":"2024-03-01")");
    auto archived = create_daily(u, R"(,"start_date":"2024-03-01")");
    post(u, "/api/habits/" + archived + "/archive", R"({"archived":true,"base_revision":1})");
    // The snapshot has target 5 with value 1, yet the day counts as done, so a once habit is not
    // measured against its target.
    add_day(u, once, "2024-03-05", 1, false, R"({"kind": "once", "target": 5.0})");
    add_day(u, count, "2024-03-05", 2, false, R"({"kind": "count", "target": 3.0})");
    // The target is reached, but the day is skipped and must not count as done.
    add_day(u, count, "2024-03-06", 3, true, R"({"kind": "count", "target": 3.0})");
    add_day(u, count, "2024-03-07", 3, false, R"({"kind": "count", "target": 3.0})");
    // The target is stored as text and still has to work as the number 2, so value 2 is enough.
    add_day(u, count, "2024-03-08", 2, false, R"({"kind": "count", "target": "2"})");
    auto r = get(u, "/api/habits/month?year=2024&month=3");
    ASSERT_EQ(r.status, 200) << r.body;
    auto cells = json(r.body).at("cells").as_array();
    ASSERT_EQ(cells.size(), 31u);
    // Cells start at index 0 with the first of the month, hence the shift by one.
    auto cell = [&](int day) { return boost::json::serialize(cells[day - 1]); };
    // Of the two records on the 5th only the once habit is done, since the other has 2 of 3. The
    // archived habit is still expected on this day, which makes three.
    EXPECT_EQ(cell(5), R"({"date":"2024-03-05","expected":3,"done":1})");
    EXPECT_EQ(cell(6), R"({"date":"2024-03-06","expected":3,"done":0})");
    EXPECT_EQ(cell(7), R"({"date":"2024-03-07","expected":3,"done":1})");
    EXPECT_EQ(cell(8), R"({"date":"2024-03-08","expected":3,"done":1})");
    EXPECT_EQ(cell(20), R"({"date":"2024-03-20","expected":3,"done":0})");
    // From tomorrow on nothing is expected yet. Today, the 20th, counts in full.
    EXPECT_EQ(cell(21), R"({"date":"2024-03-21","expected":0,"done":0})");
    std::string all;
    // Rebuilds the whole month from these rules: three expected up to the 20th and one done on the
    // 5th, 7th and 8th, so the days not checked one by one are covered too.
    for (int d = 1; d <= 31; ++d) {
        const bool done = d == 5 || d == 7 || d == 8;
        all += std::string(d > 1 ? "," : "") + R"({"date":"2024-03-)" + (d < 10 ? "0" : "") + std::to_string(d) +
               R"(","expected":)" + (d <= 20 ? "3" : "0") + R"(,"done":)" + (done ? "1" : "0") + "}";
    }
    EXPECT_EQ(r.body, R"({"cells":[)" + all + "]}");
    // February tests the leap year rule: 2100 is divisible by 100 but not by 400 and has 28 days,
    // while 2000 has 29.
    for (auto [query, n] : {std::pair{"year=2024&month=2", 29u}, {"year=2100&month=2", 28u}, {"year=2000&month=2", 29u}})
        EXPECT_EQ(json(get(u, std::string("/api/habits/month?") + query).body).at("cells").as_array().size(), n) << query;
    // The refused year is echoed as the text from the query, not as a number.
    EXPECT_EQ(get(u, "/api/habits/month?year=1969&month=3").body,
              R"({"detail":[{"type":"greater_than_equal","loc":["query","year"],"msg":"Input should be greater than or equal to 1970","input":"1969","ctx":{"ge":1970}}]})");
    EXPECT_EQ(get(u, "/api/habits/month").body,
              R"({"detail":[{"type":"missing","loc":["query","year"],"msg":"Field required","input":null},)"
              R"({"type":"missing","loc":["query","month"],"msg":"Field required","input":null}]})");
    // The totals include the archived habit and all five day rows, the skipped one among them.
    EXPECT_EQ(get(u, "/api/habits/stats").body, R"({"habits":3,"days":5})");
}

}  // namespace
}  // namespace pagelark::test
