// Habit export and import: byte-exact documents, counts, re-imports,
// derived ids, lenient readings and refused shapes; account deletion takes
// the plan versions along.
#include "accounts_fixture.hpp"
#include "habits_fixture.hpp"
#include "services/habits/habit_rules.hpp"

namespace pagelark::test {
namespace {

class HabitTransferTest : public HabitsTest {
protected:
    // Two habits (one archived with two versions, one deleted without any),
    // two days and a zone, written directly.
    std::pair<std::string, std::string> seed(const User& u) {
        // The test database is shared, so unique ids keep these rows apart from those of other
        // tests.
        std::string h1 = test_db().unique_name("export-one"), h2 = test_db().unique_name("export-two");
        // This row fills most optional columns but leaves icon and group_name NULL, so the export
        // has to show how each kind of NULL is written.
        exec("INSERT INTO habits (id, user_id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, "
             "start_date, end_date, archived_at, deleted_at, from_template_id, revision, created_at, updated_at) VALUES "
             "(?, ?, '读书', NULL, 'red', NULL, 'p', 1, 0, 2, '2024-01-01', '2024-12-31', '2024-02-01 08:00:00', NULL, "
             "'tpl', 3, NOW(), NOW())",
             h1, u.id);
        exec("INSERT INTO habits (id, user_id, name, favorite, show_in_todo, sort_order, start_date, deleted_at, revision) "
             "VALUES (?, ?, 'x', 0, 1, 5, '2024-01-02', '2024-03-01 09:30:00', 1)",
             h2, u.id);
        // Both versions belong to h1. h2 gets none, which makes its exported schedules an empty
        // array rather than null.
        exec("INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses) VALUES "
             "(?, '2024-01-01', 'count', 3, '次', 'daily', NULL, NULL), "
             "(?, '2024-02-01', 'once', 1, NULL, 'weekly', '1,3', '[{\"from\": \"2024-02-05\", \"to\": \"2024-02-06\"}]')",
             h1, h1);
        // The later day is inserted first, while the expected export lists 2024-01-03 before
        // 2024-01-05. The document order therefore cannot come from insertion order. The second
        // row also covers a missing plan and a missing recorded time.
        exec("INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, note, backfill, recorded_at, "
             "revision) VALUES (?, ?, '2024-01-05', '{\"kind\": \"count\", \"target\": 3.0}', 2, 0, 'n', 1, "
             "'2024-01-06 07:00:00', 2), (?, ?, '2024-01-03', NULL, 0, 0, NULL, 0, NULL, 0)",
             u.id, h1, u.id, h2);
        exec("INSERT INTO habit_preferences (user_id, timezone, updated_at) VALUES (?, 'Asia/Tokyo', NOW())", u.id);
        return {h1, h2};
    }

    // Builds the exact text for the seeded rows, with the ids as the only variable part, so the
    // same expectation serves the original account and a copy under derived ids. NULL icon, color,
    // group, prompt and unit become empty strings, while NULL dates, notes, plans and weekdays
    // stay null. Targets and values carry a decimal point, and stored times gain a T in place of
    // the space.
    static std::string expected_export(const std::string& h1, const std::string& h2) {
        return R"({"habits":[{"habitId":")" + h1 +
               R"(","name":"读书","icon":"","color":"red","group":"","prompt":"p","favorite":true,"showInTodo":false,)"
               R"("sortOrder":2,"startDate":"2024-01-01","endDate":"2024-12-31","archivedAt":"2024-02-01T08:00:00",)"
               R"("deletedAt":null,"fromTemplateId":"tpl","revision":3,"schedules":[{"effectiveFrom":"2024-01-01",)"
               R"("kind":"count","target":3.0,"unit":"次","planType":"daily","weekdays":null,"pauses":[]},)"
               R"({"effectiveFrom":"2024-02-01","kind":"once","target":1.0,"unit":"","planType":"weekly","weekdays":"1,3",)"
               R"("pauses":[{"from":"2024-02-05","to":"2024-02-06"}]}]},{"habitId":")" +
               h2 +
               R"(","name":"x","icon":"","color":"","group":"","prompt":"","favorite":false,"showInTodo":true,)"
               R"("sortOrder":5,"startDate":"2024-01-02","endDate":null,"archivedAt":null,"deletedAt":"2024-03-01T09:30:00",)"
               R"("fromTemplateId":null,"revision":1,"schedules":[]}],"preferences":{"timezone":"Asia/Tokyo"},"days":[)"
               R"({"habitId":")" +
               h2 +
               R"(","localDate":"2024-01-03","value":0.0,"skipped":false,"note":null,"backfill":false,"recordedAt":null,)"
               R"("revision":0,"plan":null},{"habitId":")" +
               h1 +
               R"(","localDate":"2024-01-05","value":2.0,"skipped":false,"note":"n","backfill":true,)"
               R"("recordedAt":"2024-01-06T07:00:00","revision":2,"plan":{"kind":"count","target":3.0}}]})";
    }
};

TEST_F(HabitTransferTest, ExportReimportAndCopyToAnotherAccount) {
    // An account without habit rows still gets a complete document, with empty arrays and an empty
    // zone.
    auto empty = user();
    auto r = get(empty, "/api/habits/export");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("content-disposition").has_value());
    EXPECT_EQ(r.body, R"({"habits":[],"preferences":{"timezone":""},"days":[]})");

    auto a = user();
    auto [h1, h2] = seed(a);
    const std::string doc = get(a, "/api/habits/export").body;
    // This stops the test on a mismatch because the imports below reuse doc as their input.
    ASSERT_EQ(doc, expected_export(h1, h2));

    // Importing into the same account finds its two habits and two days already there, so nothing
    // is created and everything is counted as skipped.
    const std::string all_skipped = R"({"habits_created":0,"habits_skipped":2,"days_created":0,"days_skipped":2})";
    EXPECT_EQ(post(a, "/api/habits/import", doc).body, all_skipped);

    // Another account gets the derived ids (the originals belong to a), the
    // same ones on every later import.
    auto b = user();
    r = post(b, "/api/habits/import", doc);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"habits_created":2,"habits_skipped":0,"days_created":2,"days_skipped":0})");
    // The id is computed from a fixed prefix, the original habit id and the importing user's id.
    // The same document thus gives different ids to different accounts but repeatable ones within
    // an account, which is what lets the second import into b skip everything.
    const std::string d1 = services::habits::uuid_v5_url("pagelark-micro-habit:" + h1 + ":" + std::to_string(b.id));
    const std::string d2 = services::habits::uuid_v5_url("pagelark-micro-habit:" + h2 + ":" + std::to_string(b.id));
    // The copy must match in all fields but the ids, including revisions, the archive and deletion
    // times, and the days' links to their habits.
    EXPECT_EQ(get(b, "/api/habits/export").body, expected_export(d1, d2));
    EXPECT_EQ(post(b, "/api/habits/import", doc).body, all_skipped);
    // The pauses are read from the column itself because the export writes them compactly. The
    // stored text keeps a space after each colon and comma.
    EXPECT_EQ(scalar<std::string>("SELECT pauses FROM habit_schedules WHERE habit_id = ? AND kind = 'once'", d1),
              R"([{"from": "2024-02-05", "to": "2024-02-06"}])");
    EXPECT_EQ(get(b, "/api/habits/stats").body, R"({"habits":1,"days":2})");  // the deleted one stays deleted
}

TEST_F(HabitTransferTest, LenientReadings) {
    auto c = user();
    const std::string one = test_db().unique_name("import-one"), two = test_db().unique_name("import-two");
    const std::string three = test_db().unique_name("import-three");
    // The document mixes usable entries with ones that are passed over. Habit one has odd field
    // types, the next has no id, two starts on the impossible date 2024-02-30, and three has a
    // 70-character name and no schedules.
    const std::string doc =
        R"({"habits":[{"habitId":")" + one +
        R"(","startDate":"2024-01-01","name":"","showInTodo":null,"favorite":"no","revision":0,"sortOrder":"3.9",)"
        R"("archivedAt":"2024-03-01T08:30:00.6Z","fromTemplateId":7,)"
        R"("schedules":[{"effectiveFrom":"2024-01-01","kind":"abcdefghijklmn","target":0,"weekdays":135},{"kind":"once"}]},)"
        R"({"startDate":"2024-01-01"},{"habitId":")" +
        two + R"(","startDate":"2024-02-30"},{"habitId":")" + three + R"(","startDate":"2024-01-01","name":")" +
        std::string(70, 'a') +
        R"("}],"days":[{"habitId":")" + two + R"(","localDate":"2024-01-01"},{"habitId":")" + one +
        R"(","localDate":"2024-01-01","note":"","revision":0,"plan":{"kind":"once"},"value":"1"},{"habitId":")" + one +
        R"(","localDate":"2024-01-01"},{"localDate":"2024-01-02"}],"preferences":{"timezone":"Europe/Paris"},"other":1})";
    auto r = post(c, "/api/habits/import", doc);
    ASSERT_EQ(r.status, 200) << r.body;
    // Habits one and three are created, and the two unusable habits are not counted as skipped. Of
    // four days, the first names the rejected habit two, the second is stored, the third repeats
    // its habit and date, and the fourth has no habit id: one created, three skipped.
    EXPECT_EQ(r.body, R"({"habits_created":2,"habits_skipped":0,"days_created":1,"days_skipped":3})");
    // An empty name gets the default, a null showInTodo becomes 0, the non-empty string "no"
    // counts as true, revision 0 is raised to 1, "3.9" is cut to 3, 30.6 seconds rounds to 31, and
    // the template number 7 is kept as text. CONCAT_WS leaves out NULL values, so a NULL column
    // would shorten the result and fail the comparison.
    EXPECT_EQ(scalar<std::string>("SELECT CONCAT_WS('|', name, show_in_todo, favorite, revision, sort_order, archived_at, "
                                  "from_template_id) FROM habits WHERE id = ?",
                                  one),
              "未命名习惯|0|1|1|3|2024-03-01 08:30:01|7");
    // The 70-character name is cut to 64 instead of being refused.
    EXPECT_EQ(scalar<std::string>("SELECT name FROM habits WHERE id = ?", three), std::string(64, 'a'));
    // The kind is cut to its first eight characters, a target of 0 becomes 1, and the number 135
    // is stored as weekday text.
    EXPECT_EQ(scalar<std::string>("SELECT CONCAT_WS('|', kind, target, weekdays) FROM habit_schedules WHERE habit_id = ?", one),
              "abcdefgh|1|135");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ?", three), 0);
    // Unlike a habit's revision, a day's revision of 0 is kept. The string "1" is read as the
    // value 1, and an empty note is stored as NULL, shown by the trailing 1.
    EXPECT_EQ(scalar<std::string>("SELECT CONCAT_WS('|', plan_json, value, revision, note IS NULL) FROM habit_days "
                                  "WHERE habit_id = ?",
                                  one),
              R"({"kind": "once"}|1|0|1)");
    // The first 27 characters run through the comma after the zone, so the check ignores the other
    // preference fields.
    EXPECT_EQ(get(c, "/api/habits/preferences").body.substr(0, 27), R"({"timezone":"Europe/Paris",)");
    // The user's own zone wins over a later document's.
    post(c, "/api/habits/import", R"({"preferences":{"timezone":"Asia/Shanghai"}})");
    EXPECT_EQ(get(c, "/api/habits/preferences").body.substr(0, 27), R"({"timezone":"Europe/Paris",)");
    EXPECT_EQ(post(c, "/api/habits/import", "{}").body,
              R"({"habits_created":0,"habits_skipped":0,"days_created":0,"days_skipped":0})");
    // An empty object is accepted for days, whereas the next test shows the same shape refused for
    // habits.
    EXPECT_EQ(post(c, "/api/habits/import", R"({"days":{}})").status, 200);
}

TEST_F(HabitTransferTest, RefusedShapesWriteNothing) {
    auto d = user();
    const std::string id = test_db().unique_name("refused");
    // This habit is valid alone. Placing it ahead of a faulty part shows whether a late failure
    // leaves an earlier habit behind.
    const std::string habit = R"({"habitId":")" + id + R"(","startDate":"2024-01-01"})";
    const std::string bad_docs[] = {
        R"({"habits":null})",
        R"({"habits":{}})",
        R"({"habits":[1]})",
        R"({"habits":[)" + habit + R"(],"days":[{"habitId":")" + id + R"(","localDate":"2024-01-01","note":["a"]}]})",
        R"({"habits":[)" + habit + R"(],"preferences":"x"})",
        R"({"habits":[{"habitId":")" + id + R"(","startDate":"2024-01-01","schedules":{}}]})",
    };
    for (const auto& body : bad_docs) {
        auto r = post(d, "/api/habits/import", body);
        // A wrong shape inside the document ends in the general server error with a fixed message,
        // not in a validation answer that names the field.
        EXPECT_EQ(r.status, 500) << body;
        EXPECT_EQ(r.body, R"({"detail":"服务器内部错误，请稍后重试"})") << body;
    }
    // Counting by user after the whole loop covers all six documents at once: a habit kept from
    // just one of them would make this nonzero.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habits WHERE user_id = ?", d.id), 0);
    // A body that is not an object is turned down before the import reads it, hence 422 with the
    // location of the error instead of 500.
    auto r = post(d, "/api/habits/import", "[]");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[]}]})");
}

// Based on the accounts fixture, because deletion needs its users, tokens and request helper.
// Habit rows are therefore inserted directly.
class HabitAccountDeletionTest : public AccountsTest {};

TEST_F(HabitAccountDeletionTest, PlanVersionsGoWithTheAccount) {
    auto uid = new_user();
    const std::string id = db_->unique_name("gone-habit");
    db_->run(db_->pool().execute("INSERT INTO habits (id, user_id, name, start_date) VALUES (?, ?, 'x', '2024-01-01')", id, uid));
    // The schedule row carries a habit id and no user id, so it can be traced to the account only
    // through the habit.
    db_->run(db_->pool().execute(
        "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, plan_type) VALUES (?, '2024-01-01', 'once', 1, 'daily')",
        id));
    auto token = token_of(name_of(uid));
    auto r = send(TestRequest("POST", "/api/auth/delete-account").json(R"({"password":"correct horse"})"), token);
    // The row checks below mean something only if the deletion went through, so a refusal stops
    // the test here.
    ASSERT_EQ(r.status, 200) << r.body;
    // Looked up by the habit id saved earlier, since a join through habits would find nothing once
    // the habit is gone, even if this row had stayed.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = ?", id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM habits WHERE id = ?", id), 0);
}

}  // namespace
}  // namespace pagelark::test
