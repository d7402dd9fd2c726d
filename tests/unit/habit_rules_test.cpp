// Plan versions, day status, due days, snapshots, import readers, ids and
// time zones of the habit tracker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "error.hpp"
#include "services/habits/habit_rules.hpp"
#include "services/habits/zones.hpp"

namespace pagelark::services::habits {
namespace {

using namespace std::chrono;

// Builds the date from its parts without checking that such a day exists, so callers must pass
// real dates.
Ymd D(int y, unsigned m, unsigned d) { return Ymd{year(y), month(m), day(d)}; }

// The defaults describe a daily plan of kind once with target 1, so a test names just what matters
// to it. The optional texts keep NULL and the empty string apart: unit is empty by default,
// weekdays and pauses are NULL.
PlanVersion version(std::int64_t id, Ymd from, std::string kind = "once", double target = 1,
                    std::optional<std::string> unit = std::string(""), std::string plan = "daily",
                    std::optional<std::string> weekdays = std::nullopt, std::optional<std::string> pauses = std::nullopt) {
    return PlanVersion{id, "h", from, std::move(kind), target, std::move(unit), std::move(plan), std::move(weekdays),
                       std::move(pauses)};
}

TEST(HabitVersions, InForceAndPending) {
    std::vector<PlanVersion> v{version(1, D(2024, 1, 1)),
                               version(2, D(2024, 3, 1), "once", 1, "", "weekly", std::string("1,3,5"))};
    // February 10 lies between the two start dates, so version 1 rules and version 2 is pending
    // because its plan differs.
    auto a = pick_schedule_in_force(v, D(2024, 2, 10));
    EXPECT_EQ(a.current->id, 1);
    ASSERT_NE(a.pending, nullptr);
    EXPECT_EQ(a.pending->id, 2);
    // A version rules from its own start day on, so on March 1 the second one is current and
    // nothing is left to wait for.
    auto b = pick_schedule_in_force(v, D(2024, 3, 1));
    EXPECT_EQ(b.current->id, 2);
    EXPECT_EQ(b.pending, nullptr);
    // Before the first start date the first version is used as the current one, and no later
    // version is announced as pending.
    auto c = pick_schedule_in_force(v, D(2023, 12, 31));
    EXPECT_EQ(c.current->id, 1);
    EXPECT_EQ(c.pending, nullptr);

    // Only pauses differ, NULL against empty unit and weekdays: never pending.
    std::vector<PlanVersion> same{version(1, D(2024, 1, 1), "count", 3, std::nullopt, "daily", std::nullopt),
                                  version(2, D(2024, 2, 1), "count", 3, "", "daily", std::string(""), "[]")};
    EXPECT_EQ(pick_schedule_in_force(same, D(2024, 1, 15)).pending, nullptr);
    // Two versions on one day: the greater id rules from that day.
    std::vector<PlanVersion> twin{version(1, D(2024, 1, 1)), version(2, D(2024, 2, 1), "count", 2),
                                  version(3, D(2024, 2, 1), "count", 5)};
    EXPECT_EQ(pick_schedule_in_force(twin, D(2024, 2, 1)).current->id, 3);
    // Seen from January, the pending version is 2, the first of the two that start on February 1,
    // although 3 will be the one in force on that day.
    EXPECT_EQ(pick_schedule_in_force(twin, D(2024, 1, 9)).pending->id, 2);
    // The index form follows the same fallback: a date before the first version gives index 0.
    EXPECT_EQ(schedule_index_in_force(twin, D(2023, 1, 1)), 0u);
    // Without a version there is nothing to fall back to, so an empty list throws and callers must
    // expect that.
    EXPECT_THROW(pick_schedule_in_force({}, D(2024, 1, 1)), AppError);
}

TEST(HabitPauses, ParseCoverWrite) {
    // Unusable entries are skipped one by one: the first has an empty end and 5 is not an object.
    // The third survives together with its extra member by, which is written back below, so a read
    // and rewrite loses no such data.
    auto p = parse_pauses(std::string(R"([{"from":"2024-01-01","to":""},5,{"from":"2024-01-05","to":"2024-01-09","by":"me"}])"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(pauses_to_text(p), R"([{"from": "2024-01-05", "to": "2024-01-09", "by": "me"}])");
    // Both ends belong to the pause: the 5th and the 9th are paused, the 10th isn't.
    EXPECT_TRUE(is_paused_on(p, D(2024, 1, 5)));
    EXPECT_TRUE(is_paused_on(p, D(2024, 1, 9)));
    EXPECT_FALSE(is_paused_on(p, D(2024, 1, 10)));
    EXPECT_TRUE(parse_pauses(std::string("not json")).empty());
    // No pauses are written as NULL, not as an empty JSON list, and text that is not JSON reads as
    // no pauses.
    EXPECT_FALSE(pauses_to_text({}).has_value());
    // Blanks are trimmed, and parts that are empty or not numbers are skipped rather than failing
    // the whole text.
    EXPECT_EQ(parse_weekday_set("1, 2 ,x,,3"), (std::vector<int>{1, 2, 3}));
}

TEST(HabitDayStatus, Order) {
    HabitRow h;
    h.start_date = D(2024, 1, 1);
    // The archive day itself still belongs to the habit. With this value April 11 is the first day
    // after the end, while April 10 gets its status from the plan.
    h.archived_at = db::DateTime{2024, 4, 10, 9, 0, 0, 0};
    auto weekly = version(1, D(2024, 1, 1), "once", 1, "", "weekly", std::string("0,6"),
                          std::string(R"([{"from": "2024-03-09", "to": "2024-03-10"}])"));
    const Ymd today = D(2024, 3, 20);
    EXPECT_EQ(habit_day_status(h, weekly, D(2023, 12, 31), today), "before-start");
    // April 11 is also later than today, March 20, so this shows that the end of the habit is
    // tested before the future.
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 4, 11), today), "after-end");
    // March 10 is a Sunday, which the plan includes, so paused has to be tested before the
    // weekday.
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 3, 10), today), "paused");
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 3, 11), today), "unplanned");  // Monday
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 3, 17), today), "planned");    // Sunday
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 3, 23), today), "future");     // Saturday
    EXPECT_EQ(habit_day_status(h, weekly, D(2024, 4, 10), D(2024, 4, 30)), "unplanned");  // archive day is a Wednesday
    // With both an end date and an archive time, the earlier one ends the habit: June 15 is within
    // the end date of June 30 but after the archiving on June 1.
    h.end_date = D(2024, 6, 30);
    h.archived_at = db::DateTime{2024, 6, 1, 0, 0, 0, 0};
    EXPECT_EQ(habit_day_status(h, version(1, D(2024, 1, 1)), D(2024, 6, 15), D(2024, 7, 1)), "after-end");
    // Sunday is number 0. A stored 7 matches no weekday, so even Sunday, March 17, is unplanned.
    auto seven = version(1, D(2024, 1, 1), "once", 1, "", "weekly", std::string("7"));
    EXPECT_EQ(habit_day_status(HabitRow{}, seven, D(2024, 3, 17), today), "unplanned");
}

TEST(HabitDue, Rule) {
    HabitRow row;
    row.start_date = D(2024, 1, 1);
    row.archived_at = db::DateTime{2024, 1, 2, 0, 0, 0, 0};  // not looked at
    // The last argument is the pending version; null means there is none.
    auto def = build_habit_def(row, version(1, D(2024, 1, 1), "once", 1, "", "weekly", std::string("1,3")), nullptr);
    EXPECT_TRUE(is_due_on(def, D(2024, 3, 11), D(2024, 3, 20)));   // Monday
    EXPECT_FALSE(is_due_on(def, D(2024, 3, 12), D(2024, 3, 20)));  // Tuesday
    EXPECT_FALSE(is_due_on(def, D(2024, 3, 25), D(2024, 3, 20)));  // after today
    // A weekly plan with empty weekday text has no due days, so the Monday that was due above no
    // longer is.
    def.weekdays = "";
    EXPECT_FALSE(is_due_on(def, D(2024, 3, 11), D(2024, 3, 20)));
}

TEST(HabitSnapshot, WriteAndRead) {
    // The snapshot is compared as exact text: a space after commas and colons, and the target with
    // a decimal point, so 3 becomes 3.0. In the daily plan with empty weekday text the weekdays
    // member is left out.
    EXPECT_EQ(build_plan_snapshot("count", 3, "次", "weekly", std::string("1,3")),
              R"({"kind": "count", "target": 3.0, "unit": "次", "plan": {"type": "weekly", "weekdays": "1,3"}})");
    EXPECT_EQ(build_plan_snapshot("once", 1, "", "daily", std::string("")),
              R"({"kind": "once", "target": 1.0, "unit": "", "plan": {"type": "daily"}})");
    // Reading a snapshot falls back instead of failing. NULL, an empty object or broken text gives
    // once with target 1. If just the target is unusable, as with abc, 0, true or a list, the kind
    // is kept and the target becomes 1; numeric text such as 2.5 is converted.
    struct Case {
        std::optional<std::string> json;
        std::string kind;
        double target;
    } cases[] = {
        {std::nullopt, "once", 1}, {"{}", "once", 1},           {"x", "once", 1},
        {R"({"kind":"count","target":"abc"})", "count", 1},      {R"({"kind":"count","target":"2.5"})", "count", 2.5},
        {R"({"kind":"count","target":0})", "count", 1},         {R"({"kind":"count","target":true})", "count", 1},
        {R"({"kind":"value","target":7})", "value", 7},         {R"({"kind":"count","target":[3]})", "count", 1},
    };
    for (const auto& c : cases) {
        auto kt = snapshot_kind_and_target(c.json);
        EXPECT_EQ(kt.kind, c.kind) << c.json.value_or("NULL");
        EXPECT_EQ(kt.target, c.target) << c.json.value_or("NULL");
    }
    // The arguments are kind, target and the new value. A count is capped at its target, so 5 of 3
    // gives 3, whereas a value that doesn't fit is refused with nullopt: 0.5 for once, a negative
    // or infinite number for value. Negative zero still counts as 0.
    EXPECT_EQ(check_set_value("count", 3, 5), 3.0);
    EXPECT_FALSE(check_set_value("once", 1, 0.5).has_value());
    EXPECT_TRUE(check_set_value("once", 1, -0.0).has_value());
    EXPECT_FALSE(check_set_value("value", 1, -1).has_value());
    EXPECT_FALSE(check_set_value("value", 1, std::numeric_limits<double>::infinity()).has_value());
}

TEST(HabitJsonForms, DefAndDay) {
    HabitRow row;
    row.id = "h1";
    row.name = "读\"书";
    row.start_date = D(2024, 1, 1);
    auto v1 = version(1, D(2024, 1, 1), "count", 3, std::nullopt, "daily");
    auto v2 = version(2, D(2024, 2, 1), "count", 4, "次", "weekly", std::string(""));
    // NULL and empty text are treated differently by member: a NULL unit is written as an empty
    // string, but weekdays stay null in the first version and an empty string in the pending one.
    // Numbers keep the decimal point, as in 3.0.
    EXPECT_EQ(record_text<record_style::py>(build_habit_def(row, v1, &v2)),
              R"({"habitId":"h1","name":"读\"书","icon":"","color":"","group":"","prompt":"","favorite":false,)"
              R"("showInTodo":true,"sortOrder":0,"startDate":"2024-01-01","endDate":null,"archived":false,)"
              R"("fromTemplateId":null,"revision":1,"kind":"count","target":3.0,"unit":"","planType":"daily",)"
              R"("weekdays":null,"pauses":[],"pendingSchedule":{"effectiveFrom":"2024-02-01","kind":"count",)"
              R"("target":4.0,"unit":"次","planType":"weekly","weekdays":"","pauses":[]}})");
    HabitDayRow d;
    d.habit_id = "h1";
    d.local_date = D(2024, 3, 1);
    // The stored text has spaces, but the output embeds the plan as a compact JSON object rather
    // than as a quoted string.
    d.plan_json = R"({"kind": "once", "target": 1.0})";
    d.recorded_at = db::DateTime{2024, 3, 1, 8, 5, 9, 0};
    EXPECT_EQ(record_text<record_style::py>(habit_day_out(d)), R"({"habitId":"h1","localDate":"2024-03-01","value":0.0,"skipped":false,"note":null,"backfill":false,)"
                   R"("recordedAt":"2024-03-01T08:05:09","revision":0,"plan":{"kind":"once","target":1.0}})");
    // An empty plan text becomes null in the output.
    d.plan_json = "";
    EXPECT_NE(record_text<record_style::py>(habit_day_out(d)).find("\"plan\":null"), std::string::npos);
    // Broken plan text throws here, unlike snapshot_kind_and_target, which falls back to defaults
    // for the same kind of input.
    d.plan_json = "{oops";
    EXPECT_THROW(habit_day_out(d), AppError);
}

TEST(HabitImportReaders, Values) {
    // Turns an absent result into the word none so that accepted and refused texts can be compared
    // in one form.
    auto ts = [](std::string text) {
        PyValue v(text);
        auto r = import_timestamp(&v);
        return r ? r->to_string() : std::string("none");
    };
    // The offset is accepted but not applied: +08:00 and -05:00 both leave 08:30 as it was
    // written.
    EXPECT_EQ(ts("2024-03-01T08:30:00+08:00"), "2024-03-01T08:30:00");
    EXPECT_EQ(ts("2024-03-01"), "2024-03-01T00:00:00");
    // Fractions are rounded to whole seconds, .6 up and .4 down. The carry can run through the
    // whole date: half a second past 23:59:59 on December 31 gives midnight of the next year.
    EXPECT_EQ(ts("2024-03-01T08:30:00.6Z"), "2024-03-01T08:30:01");
    EXPECT_EQ(ts("2024-03-01T08:30:00.4"), "2024-03-01T08:30:00");
    EXPECT_EQ(ts("2024-12-31 23:59:59.5"), "2025-01-01T00:00:00");
    EXPECT_EQ(ts("2024-03-01T08:30:00-05:00"), "2024-03-01T08:30:00");
    // An offset directly after a date, with no time between them, is refused.
    EXPECT_EQ(ts("2024-03-01-05:00"), "none");
    EXPECT_EQ(ts("2024/03/01"), "none");
    // The digits would read as a date, but a JSON number is not taken as a timestamp.
    PyValue num(20240301);
    EXPECT_FALSE(import_timestamp(&num).has_value());

    PyValue t(true), list = PyValue::array({PyValue("a")});
    // A boolean is turned into text in the Python spelling, with a capital T. A list throws, while
    // a null pointer, meaning the member is absent, gives nullopt.
    EXPECT_EQ(import_scalar_text(&t), "True");
    EXPECT_THROW(import_scalar_text(&list), AppError);
    EXPECT_FALSE(import_scalar_text(nullptr).has_value());

    PyValue zero(0), szero("0"), spaced(" 2.5 "), word("x"), f(1e300), neg("-3.9");
    // The number 0 is replaced by the default, as with Python's or, but the text "0" is kept and
    // gives 0. An importer must not assume that both forms behave alike.
    EXPECT_EQ(json_value_as_f64_or(&zero, 1), 1);
    EXPECT_EQ(json_value_as_f64_or(&szero, 1), 0);
    EXPECT_EQ(json_value_as_f64_or(&spaced, 1), 2.5);
    EXPECT_EQ(json_value_as_f64_or(&word, 1), 1);
    // A number too large for 64 bits is clamped to the maximum, and text with a fraction is cut
    // toward zero, so -3.9 gives -3 and not -4.
    EXPECT_EQ(json_value_as_i64_or(&f, 0), INT64_MAX);
    EXPECT_EQ(json_value_as_i64_or(&neg, 0), -3);
    EXPECT_EQ(json_value_as_i64_or(&zero, 1), 1);

    PyValue obj = make_py_object({{"b", PyValue(3.0)}, {"a", PyValue("x\ny")}, {"c", PyValue::array({PyValue(1), PyValue("x")})}});
    // Keys come out sorted, 3.0 keeps its decimal point, and the line break is escaped so the
    // value stays on one line.
    EXPECT_EQ(render_json_as_yaml_value(obj), R"({"a": "x\ny", "b": 3.0, "c": [1, "x"]})");
}

TEST(HabitIds, Uuids) {
    // Python: uuid.uuid5(uuid.NAMESPACE_URL, name)
    EXPECT_EQ(uuid_v5_url("pagelark-micro-habit:abc:42"), "961bfa09-ee2c-5102-97a1-6ddd64e6b8b9");
    EXPECT_EQ(uuid_v5_url("pagelark-micro-habit:习惯-1:7"), "841fcde3-fc6d-5ff0-bdff-2c9690ba78d2");
    std::string v4 = new_habit_id();
    ASSERT_EQ(v4.size(), 36u);
    // In the 36-character form, position 14 holds the version digit and position 19 the variant,
    // which is one of 8, 9, a and b.
    EXPECT_EQ(v4[14], '4');
    EXPECT_NE(std::string("89ab").find(v4[19]), std::string::npos);
    EXPECT_NE(new_habit_id(), v4);
}

TEST(HabitDates, Arithmetic) {
    // Adding a day to the last supported date stays at that date instead of running past it.
    EXPECT_EQ(add_days(kLastDate, 1), kLastDate);
    EXPECT_EQ(add_days(D(2024, 2, 28), 1), D(2024, 2, 29));
    EXPECT_EQ(weekday_number(D(2024, 3, 17)), 0u);  // Sunday
    // The year is padded to four digits, so the texts of these dates sort in date order.
    EXPECT_EQ(format_habit_date(D(7, 1, 2)), "0007-01-02");
}

// ---- zones ----

void pin(Clock& c, int y, unsigned m, unsigned d, int h, int min) {
    // The parts are taken as UTC, so the tests don't depend on the zone or the clock of the
    // machine.
    c.pin(sys_days(D(y, m, d)) + hours(h) + minutes(min));
}

TEST(HabitZones, TodayAcrossZonesAndChanges) {
    ZoneDb db;
    // Pairs of rows sit one minute apart around local midnight: 16:00 UTC is 00:00 in Shanghai, so
    // 15:59 is still the day before. The New York rows are half an hour from midnight, where a
    // wrong summer offset changes the date: 04:30 UTC on March 11 is 00:30 with -4 but 23:30 on
    // the 10th with -5.
    struct Case {
        const char* zone;
        int y;
        unsigned m, d;
        int h, min;  // UTC
        Ymd want;
    } cases[] = {
        {"Asia/Shanghai", 2024, 3, 1, 15, 59, D(2024, 3, 1)},
        {"Asia/Shanghai", 2024, 3, 1, 16, 0, D(2024, 3, 2)},
        {"Pacific/Kiritimati", 2024, 3, 1, 10, 0, D(2024, 3, 2)},  // +14
        {"Pacific/Kiritimati", 2024, 3, 1, 9, 59, D(2024, 3, 1)},
        {"Pacific/Pago_Pago", 2024, 3, 2, 10, 59, D(2024, 3, 1)},  // -11
        {"Pacific/Pago_Pago", 2024, 3, 2, 11, 0, D(2024, 3, 2)},
        // New York: EST (-5) until 2024-03-10 07:00 UTC, EDT (-4) until 2024-11-03 06:00 UTC.
        {"America/New_York", 2024, 3, 11, 4, 30, D(2024, 3, 11)},  // 00:30 EDT
        {"America/New_York", 2024, 3, 10, 4, 30, D(2024, 3, 9)},   // 23:30 EST
        {"America/New_York", 2024, 11, 3, 4, 30, D(2024, 11, 3)},  // 00:30 EDT
        {"America/New_York", 2024, 11, 4, 4, 30, D(2024, 11, 3)},  // 23:30 EST
        {"America/New_York", 2045, 7, 1, 3, 30, D(2045, 6, 30)},   // past the file's transitions
    };
    for (const auto& c : cases) {
        Clock clock;
        pin(clock, c.y, c.m, c.d, c.h, c.min);
        EXPECT_EQ(db.today_in(c.zone, clock), c.want) << c.zone << " " << c.y << "-" << c.m << "-" << c.d << " " << c.h;
    }
}

TEST(HabitZones, NamesAndMachineFallback) {
    ZoneDb db;
    EXPECT_TRUE(db.is_zone_name("Asia/Shanghai"));
    EXPECT_TRUE(db.is_zone_name("US/Eastern"));  // a Link
    // Names are case-sensitive. Besides unknown names, the list has entries that may exist beside
    // the zone files without being zones, such as a directory and a table.
    for (auto bad : {"asia/shanghai", "UTC+8", "", "posix/Asia/Shanghai", "zone.tab", "../etc/passwd", "Asia"})
        EXPECT_FALSE(db.is_zone_name(bad)) << bad;
    const char* old = std::getenv("TZ");
    // The text is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old value afterwards. From here on, old just tells whether TZ was set.
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library read the changed TZ; the call at the end does the same for the restored
    // value.
    tzset();
    Clock clock;
    pin(clock, 2024, 3, 1, 15, 30);  // 00:30 on the 2nd in Tokyo, still the 1st in Shanghai
    // The lower-case name is not a zone, so the machine's zone, Tokyo, decides and gives the 2nd.
    // The correct spelling gives the 1st, which shows that the two paths differ.
    EXPECT_EQ(db.today_in("asia/shanghai", clock), D(2024, 3, 2));
    EXPECT_EQ(db.today_in("", clock), D(2024, 3, 2));
    EXPECT_EQ(db.today_in("Asia/Shanghai", clock), D(2024, 3, 1));
    // The environment is shared by the whole process, so it must be put back for later tests. An
    // unset TZ has to be removed again, since an empty one means something else. The checks above
    // use EXPECT because a failing ASSERT would return before this point.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HabitZones, PosixFooterRules) {
    // 2030-07-01 12:00 UTC is summer in both hemispheres' sense of the rule.
    const std::int64_t july = sys_seconds(sys_days(D(2030, 7, 1)) + hours(12)).time_since_epoch().count();
    const std::int64_t jan = sys_seconds(sys_days(D(2030, 1, 15)) + hours(12)).time_since_epoch().count();
    // The sign in such a rule is the reverse of the result: EST5 means five hours behind UTC, so
    // -5. M3.2.0 is the second Sunday in March, and summer time adds one hour, giving -4 in July.
    EXPECT_EQ(posix_tz_offset("EST5EDT,M3.2.0,M11.1.0", july), -4 * 3600);
    EXPECT_EQ(posix_tz_offset("EST5EDT,M3.2.0,M11.1.0", jan), -5 * 3600);
    // Here summer starts in October and ends in April, so it runs across the new year. January is
    // within it at +11 and July is at the standard +10.
    EXPECT_EQ(posix_tz_offset("AEST-10AEDT,M10.1.0,M4.1.0/3", jan), 11 * 3600);
    EXPECT_EQ(posix_tz_offset("AEST-10AEDT,M10.1.0,M4.1.0/3", july), 10 * 3600);
    // A name in angle brackets may contain a sign and digits; the offset is the -14 after it,
    // reversed to +14.
    EXPECT_EQ(posix_tz_offset("<+14>-14", july), 14 * 3600);
    // Text that is not a rule gives nullopt, so it can't be mistaken for an offset of 0.
    EXPECT_FALSE(posix_tz_offset("garbage", july).has_value());
}

}  // namespace
}  // namespace pagelark::services::habits
