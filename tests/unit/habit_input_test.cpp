// Request readers of the habit routes: the exact 422 issue lists.
#include <gtest/gtest.h>

#include <string>

#include "core/validation.hpp"
#include "services/habits/habit_input.hpp"

namespace pagelark::services::habits {
namespace {

// T can't be told from the word ok, so this shows whether a body was accepted, not what was read.
// Tests of the values take the record out of the variant themselves.
template <class T>
std::string issues_text(const std::variant<T, Issues>& r) {
    if (auto* i = std::get_if<Issues>(&r)) return validation_error_text(*i);
    return "ok";
}

// A body read as its route reads it: the document, then the record's members.
template <class T>
std::variant<T, Issues> read_as(std::string_view body) {
    // Broken JSON ends here with a single issue, before a member is looked at. It is wrapped in a
    // list so that both failure paths return the same type.
    auto parsed = parse_habit_json(body);
    if (auto* issue = std::get_if<Issue>(&parsed)) return Issues{*issue};
    Issues issues;
    // The reader reports into the issues list it is given, so the list has to exist first and stay
    // alive while in is used. A body of the wrong shape is reported here; the read below still
    // runs, and the [1] row shows that no missing members are added on top.
    PyFields in = PyFields::body(std::get<PyValue>(parsed), issues);
    T out = T::read(in);
    // Must come after the read, since members report their failures as they are read. The record
    // in out is handed on only if nothing was reported.
    if (!issues.empty()) return issues;
    return out;
}

// These two send the same body through the create and the update record, so a test can show where
// the modes differ.
std::string create_issues(std::string_view body) { return issues_text(read_as<HabitCreateIn>(body)); }
std::string update_issues(std::string_view body) { return issues_text(read_as<HabitUpdateIn>(body)); }

TEST(HabitBodyReader, WholeBodyFailures) {
    // In the blank body the error is at 3, the end after three whitespace characters. In the row
    // with é, the characters {, ", é, " and : take positions 0 to 4, so x is at 5; counted in
    // UTF-8 bytes it would be at 6. The empty body and null are both reported as a missing body,
    // not as bad JSON.
    struct Case {
        std::string body, want;
    } cases[] = {
        {"", R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"null", R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {" \t\n",
         R"({"detail":[{"type":"json_invalid","loc":["body",3],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})"},
        // The position counts characters, not bytes.
        {"{\"é\":x}",
         R"({"detail":[{"type":"json_invalid","loc":["body",5],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})"},
        {"[1]",
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(create_issues(c.body), c.want) << c.body;
}

// The caller passes the type code and message used when the body is valid JSON but not an object.
// The parser returns a bare issue, which is put into a list here for printing.
TEST(HabitBodyReader, ImportUsesItsOwnTypeCode) {
    auto r = parse_habit_body("\"x\"", "dict_type", "Input should be a valid dictionary");
    ASSERT_TRUE(std::holds_alternative<Issue>(r));
    EXPECT_EQ(validation_error_text({std::get<Issue>(r)}),
              R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":"x"}]})");
}

TEST(HabitBodyValidation, EmptyObjectInBothModes) {
    // Missing members are reported together, in the order they are read, and the input of such an
    // issue is the object that lacks the member, not null.
    const std::string three =
        R"({"type":"missing","loc":["body","name"],"msg":"Field required","input":{}},)"
        R"({"type":"missing","loc":["body","kind"],"msg":"Field required","input":{}},)"
        R"({"type":"missing","loc":["body","target"],"msg":"Field required","input":{}})";
    EXPECT_EQ(create_issues("{}"), "{\"detail\":[" + three + "]}");
    // Update mode needs base_revision as well, and its issue comes last, after the three it shares
    // with create mode.
    EXPECT_EQ(update_issues("{}"), "{\"detail\":[" + three +
                                       R"(,{"type":"missing","loc":["body","base_revision"],"msg":"Field required","input":{}}]})");
}

TEST(HabitBodyValidation, MemberRules) {
    // These members are valid by themselves. A row's extra text is added after them and may repeat
    // a key; the later one counts, so "kind":"Count" replaces "kind":"count" and the row yields
    // the one issue of the changed member.
    const std::string base = R"("name":"跑步","kind":"count","target":3,"unit":"次")";
    // Bounds and types meet in ways that are easy to change by accident. false counts as 0 and
    // fails the lower bound, while NaN is reported against the upper bound of 1000000. For
    // show_in_todo, 2 is a value that can't be interpreted but 0.5 is a wrong type, and " yes"
    // fails because the blank isn't trimmed. The unit row has 17 characters against a limit of 16.
    struct Case {
        std::string extra, want;
    } cases[] = {
        {R"("kind":"Count")",
         R"({"type":"value_error","loc":["body","kind"],"msg":"Value error, kind 必须是 once/count/value","input":"Count","ctx":{"error":{}}})"},
        {R"("kind":5)", R"({"type":"string_type","loc":["body","kind"],"msg":"Input should be a valid string","input":5})"},
        {R"("target":0)",
         R"({"type":"greater_than","loc":["body","target"],"msg":"Input should be greater than 0","input":0,"ctx":{"gt":0.0}})"},
        {R"("target":false)",
         R"({"type":"greater_than","loc":["body","target"],"msg":"Input should be greater than 0","input":false,"ctx":{"gt":0.0}})"},
        {R"("target":NaN)",
         R"({"type":"less_than_equal","loc":["body","target"],"msg":"Input should be less than or equal to 1000000","input":NaN,"ctx":{"le":1000000.0}})"},
        {R"("target":1000000.5)",
         R"({"type":"less_than_equal","loc":["body","target"],"msg":"Input should be less than or equal to 1000000","input":1000000.5,"ctx":{"le":1000000.0}})"},
        {R"("target":"abc")",
         R"({"type":"float_parsing","loc":["body","target"],"msg":"Input should be a valid number, unable to parse string as a number","input":"abc"})"},
        {R"("target":null)", R"({"type":"float_type","loc":["body","target"],"msg":"Input should be a valid number","input":null})"},
        {R"("unit":null)", R"({"type":"string_type","loc":["body","unit"],"msg":"Input should be a valid string","input":null})"},
        {R"("unit":"12345678901234567")",
         R"({"type":"string_too_long","loc":["body","unit"],"msg":"String should have at most 16 characters","input":"12345678901234567","ctx":{"max_length":16}})"},
        {R"("name":"")",
         R"({"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}})"},
        {R"("plan_type":"monthly")",
         R"({"type":"value_error","loc":["body","plan_type"],"msg":"Value error, plan_type 必须是 daily/weekly","input":"monthly","ctx":{"error":{}}})"},
        {R"("weekdays":null)", R"({"type":"list_type","loc":["body","weekdays"],"msg":"Input should be a valid list","input":null})"},
        {R"("weekdays":[1.5])",
         R"({"type":"int_from_float","loc":["body","weekdays",0],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5})"},
        {R"("start_date":"2024-02-30")",
         R"({"type":"value_error","loc":["body","start_date"],"msg":"Value error, 日期不合法：2024-02-30（需 YYYY-MM-DD）","input":"2024-02-30","ctx":{"error":{}}})"},
        {R"("show_in_todo":null)", R"({"type":"bool_type","loc":["body","show_in_todo"],"msg":"Input should be a valid boolean","input":null})"},
        {R"("show_in_todo":" yes")",
         R"({"type":"bool_parsing","loc":["body","show_in_todo"],"msg":"Input should be a valid boolean, unable to interpret input","input":" yes"})"},
        {R"("show_in_todo":0.5)", R"({"type":"bool_type","loc":["body","show_in_todo"],"msg":"Input should be a valid boolean","input":0.5})"},
        {R"("show_in_todo":2)",
         R"({"type":"bool_parsing","loc":["body","show_in_todo"],"msg":"Input should be a valid boolean, unable to interpret input","input":2})"},
    };
    for (const auto& c : cases) {
        std::string body = "{" + base + "," + c.extra + "}";
        // A row lists just the inner issue, and the detail wrapper is added here. Comparing the
        // whole text also proves that no second issue was reported.
        EXPECT_EQ(create_issues(body), "{\"detail\":[" + c.want + "]}") << c.extra;
    }
}

TEST(HabitBodyValidation, AcceptedForms) {
    // Numbers may arrive as text, here target and base_revision, and "off" is accepted as a
    // boolean. Keys the record doesn't know, such as id, cause no issue.
    auto r = read_as<HabitUpdateIn>(
        R"({"name":" 读书 ","kind":"value","target":"12.5","unit":"分钟","plan_type":"weekly","weekdays":[7,1,1,"3",-1,2.0],)"
        R"("start_date":" 2024-2-29 ","show_in_todo":"off","base_revision":"1_000","from_template_id":"t","paused":null,"id":9})");
    ASSERT_TRUE(std::holds_alternative<HabitUpdateIn>(r)) << issues_text(r);
    const auto& in = std::get<HabitUpdateIn>(r);
    EXPECT_EQ(in.target, 12.5);
    // From 7, 1, 1, "3", -1, 2.0 the values 7 and -1 are dropped as outside the week, the second 1
    // is dropped as a duplicate, "3" and 2.0 become integers, and the rest is sorted.
    EXPECT_EQ(in.weekdays, (std::vector<std::int64_t>{1, 2, 3}));
    // The date is checked but stored as sent, with its blanks and one-digit month. Code that uses
    // it has to parse it again rather than compare the text.
    EXPECT_EQ(in.start_date, " 2024-2-29 ");
    EXPECT_FALSE(in.show_in_todo);
    EXPECT_EQ(in.base_revision, 1000);
    EXPECT_TRUE(in.favorite);  // absent in update mode
    // An explicit null is accepted for paused and leaves it unset, unlike show_in_todo, where null
    // is an issue.
    EXPECT_FALSE(in.paused.has_value());
    EXPECT_FALSE(in.from_template_id.has_value());  // not read in update mode
    EXPECT_EQ(habit_weekdays_text(in), "1,2,3");
    EXPECT_EQ(trim_and_cut_text(in.name, 64), "读书");

    // Create mode does not read base_revision; once stores target 1 and no unit.
    auto c = read_as<HabitCreateIn>(R"({"name":"x","kind":"once","target":5,"unit":"次","base_revision":-1,"weekdays":[1]})");
    // The same base_revision of -1 would break the lower bound of 0 in a record that reads it, so
    // acceptance here proves that it is skipped.
    ASSERT_TRUE(std::holds_alternative<HabitCreateIn>(c));
    EXPECT_EQ(habit_target_value(std::get<HabitCreateIn>(c)), 1.0);
    EXPECT_EQ(habit_unit_text(std::get<HabitCreateIn>(c)), "");
    // The body does send weekdays, but without plan_type the plan is daily, and then there is no
    // weekday text to store.
    EXPECT_FALSE(habit_weekdays_text(std::get<HabitCreateIn>(c)).has_value());  // daily
}

TEST(HabitBaseRevision, LaxIntegerTable) {
    // Text and numbers fail with different codes: "7.5" as text is int_parsing, 7.5 as a number is
    // int_from_float. Text with a zero fraction such as "7.00" passes, and so does true. 1e19 is
    // above the 64-bit maximum of about 9.2e18 and is reported as a wrong type, not as a range
    // error.
    struct Case {
        std::string value, want;
    } cases[] = {
        {"\"12\"", "ok"},
        {"\"7.00\"", "ok"},
        {"true", "ok"},
        {"\"7.5\"",
         R"({"type":"int_parsing","loc":["body","base_revision"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"7.5"})"},
        {"7.5",
         R"({"type":"int_from_float","loc":["body","base_revision"],"msg":"Input should be a valid integer, got a number with a fractional part","input":7.5})"},
        {"-1",
         R"({"type":"greater_than_equal","loc":["body","base_revision"],"msg":"Input should be greater than or equal to 0","input":-1,"ctx":{"ge":0}})"},
        {"null", R"({"type":"int_type","loc":["body","base_revision"],"msg":"Input should be a valid integer","input":null})"},
        {"1e19", R"({"type":"int_type","loc":["body","base_revision"],"msg":"Input should be a valid integer","input":1e+19})"},
    };
    for (const auto& c : cases) {
        // The value is spliced in as raw JSON, which is why the text rows carry escaped quotes and
        // the number rows don't.
        std::string got = issues_text(read_as<HabitDeleteIn>("{\"base_revision\":" + c.value + "}"));
        // The word ok stands for itself; anything else is an issue that still needs the detail
        // wrapper.
        EXPECT_EQ(got, c.want == "ok" ? "ok" : "{\"detail\":[" + c.want + "]}") << c.value;
    }
}

TEST(HabitDayOpValidation, Issues) {
    // Four members are required. The others, such as value, skipped, tz, note and base_revision,
    // can be left out without an issue.
    EXPECT_EQ(issues_text(read_as<HabitDayOpIn>("{}")),
              R"({"detail":[{"type":"missing","loc":["body","operation_id"],"msg":"Field required","input":{}},)"
              R"({"type":"missing","loc":["body","habit_id"],"msg":"Field required","input":{}},)"
              R"({"type":"missing","loc":["body","local_date"],"msg":"Field required","input":{}},)"
              R"({"type":"missing","loc":["body","action"],"msg":"Field required","input":{}}]})");
    // A complete valid operation, to which rows append a repeated key that overrides it. The
    // operation_id has exactly 8 characters, the shortest length allowed, so the 7-character row
    // fails by one; the long habit_id has 37 characters against a limit of 36.
    const std::string ok = R"("operation_id":"op-12345","habit_id":"habit-123","local_date":"2024-03-01","action":"increment")";
    struct Case {
        std::string extra, want;
    } cases[] = {
        {R"("operation_id":"1234567")",
         R"({"type":"string_too_short","loc":["body","operation_id"],"msg":"String should have at least 8 characters","input":"1234567","ctx":{"min_length":8}})"},
        {R"("habit_id":"1234567890123456789012345678901234567")",
         R"({"type":"string_too_long","loc":["body","habit_id"],"msg":"String should have at most 36 characters","input":"1234567890123456789012345678901234567","ctx":{"max_length":36}})"},
        {R"("local_date":"")",
         R"({"type":"value_error","loc":["body","local_date"],"msg":"Value error, 日期不合法：（需 YYYY-MM-DD）","input":"","ctx":{"error":{}}})"},
        {R"("action":"Undo")",
         R"({"type":"value_error","loc":["body","action"],"msg":"Value error, action 必须是 increment/set_value/undo/set_note/set_skipped","input":"Undo","ctx":{"error":{}}})"},
        {R"("action":null)", R"({"type":"string_type","loc":["body","action"],"msg":"Input should be a valid string","input":null})"},
        {R"("value":"abc")",
         R"({"type":"float_parsing","loc":["body","value"],"msg":"Input should be a valid number, unable to parse string as a number","input":"abc"})"},
        {R"("skipped":[])", R"({"type":"bool_type","loc":["body","skipped"],"msg":"Input should be a valid boolean","input":[]})"},
        {R"("tz":7)", R"({"type":"string_type","loc":["body","tz"],"msg":"Input should be a valid string","input":7})"},
    };
    // An optional member is still checked once it is present: value, skipped and tz are not
    // required, yet a wrong type in them refuses the operation.
    for (const auto& c : cases)
        EXPECT_EQ(issues_text(read_as<HabitDayOpIn>("{" + ok + "," + c.extra + "}")), "{\"detail\":[" + c.want + "]}")
            << c.extra;
    // null is accepted for base_revision and note here, while the delete record refuses a null
    // base_revision. Text forms are converted as in the habit records: "2.5" to a number and "no"
    // to false.
    auto r = read_as<HabitDayOpIn>("{" + ok + R"(,"value":"2.5","skipped":"no","base_revision":null,"note":null})");
    ASSERT_TRUE(std::holds_alternative<HabitDayOpIn>(r));
    EXPECT_EQ(std::get<HabitDayOpIn>(r).value, 2.5);
    EXPECT_EQ(std::get<HabitDayOpIn>(r).skipped, false);
    EXPECT_FALSE(std::get<HabitDayOpIn>(r).base_revision.has_value());
}

TEST(HabitSmallBodies, ArchiveReorderPreferences) {
    // The input of the missing issue is the whole body, with the member that was sent.
    EXPECT_EQ(issues_text(read_as<HabitArchiveIn>(R"({"archived":true})")),
              R"({"detail":[{"type":"missing","loc":["body","base_revision"],"msg":"Field required","input":{"archived":true}}]})");
    EXPECT_EQ(issues_text(read_as<HabitArchiveIn>(R"({"archived":null,"base_revision":1})")),
              R"({"detail":[{"type":"bool_type","loc":["body","archived"],"msg":"Input should be a valid boolean","input":null}]})");
    // An empty list has the right type but fails the length rule, and the context gives both the
    // limit and the actual count.
    EXPECT_EQ(issues_text(read_as<HabitOrderIn>(R"({"ids":[]})")),
              R"({"detail":[{"type":"too_short","loc":["body","ids"],"msg":"List should have at least 1 item after validation, not 0","input":[],"ctx":{"field_type":"List","min_length":1,"actual_length":0}}]})");
    // The location ends in the index of the failing item, so the wrong 1 is found at 0 and the
    // valid "a" adds no issue.
    EXPECT_EQ(issues_text(read_as<HabitOrderIn>(R"({"ids":[1,"a"]})")),
              R"({"detail":[{"type":"string_type","loc":["body","ids",0],"msg":"Input should be a valid string","input":1}]})");
    std::string many = "[";
    // Builds 501 items, one above the limit, with a comma before each item but the first.
    for (int i = 0; i < 501; ++i) many += (i ? ",\"x\"" : "\"x\"");
    many += "]";
    auto text = issues_text(read_as<HabitOrderIn>("{\"ids\":" + many + "}"));
    // Two fragments are searched for instead of the full text, because an issue repeats the value
    // it was given and that would be the list of 501 items.
    EXPECT_NE(text.find(R"("msg":"List should have at most 500 items after validation, not 501")"), std::string::npos);
    EXPECT_NE(text.find(R"("ctx":{"field_type":"List","max_length":500,"actual_length":501})"), std::string::npos);
    EXPECT_EQ(issues_text(read_as<HabitZoneIn>(R"({"timezone":null})")),
              R"({"detail":[{"type":"string_type","loc":["body","timezone"],"msg":"Input should be a valid string","input":null}]})");
    // Leaving timezone out is not the same as sending null: the first gives an empty string, the
    // second was refused above.
    auto empty = read_as<HabitZoneIn>("{}");
    ASSERT_TRUE(std::holds_alternative<HabitZoneIn>(empty));
    EXPECT_EQ(std::get<HabitZoneIn>(empty).timezone, "");
    // 64 Chinese characters are 192 bytes and still within the limit.
    std::string zh;
    for (int i = 0; i < 64; ++i) zh += "时";
    EXPECT_EQ(issues_text(read_as<HabitZoneIn>("{\"timezone\":\"" + zh + "\"}")), "ok");
}

TEST(HabitDates, PyIntAndDateRule) {
    // Underscores are allowed between digits, as in Python, but not doubled or at either end. One
    // sign and surrounding blanks are accepted too.
    EXPECT_EQ(parse_py_int("1_000"), 1000);
    EXPECT_EQ(parse_py_int(" +7 "), 7);
    EXPECT_EQ(parse_py_int("-12"), -12);
    for (auto bad : {"1__0", "_1", "1_", "", "+", "1.0", "x"}) EXPECT_FALSE(parse_py_int(bad).has_value()) << bad;
    // A number too large for 64 bits is clamped to the maximum instead of failing, so a caller
    // can't tell overflow from a parse of INT64_MAX.
    EXPECT_EQ(parse_py_int("99999999999999999999"), INT64_MAX);
    // Blanks around the parts and one-digit months pass, but the day must exist: 2024 is a leap
    // year and has a February 29, 2023 doesn't. Years 0000 and 10000 are refused, as are a time
    // suffix, other separators and a wrong number of parts.
    for (auto good : {"2024-2-29", " 2024 - 02 - 29 ", "2024-02-29"})
        EXPECT_TRUE(parse_habit_date(good).has_value()) << good;
    for (auto bad : {"2023-02-29", "0000-01-01", "2024-01-01T00:00", "2024/01/01", "2024-01-01-01", "2024-03", "10000-01-01"})
        EXPECT_FALSE(parse_habit_date(bad).has_value()) << bad;
}

TEST(HabitQuery, IntegerAndTextReaders) {
    // The record that read returns is dropped, as these rows look at the issues alone. The list is
    // declared before the query reader because the reader is given it to report into.
    auto issues_of = [](std::string_view query, auto read) {
        Issues issues;
        PyQuery q(query, issues);
        read(q);
        return issues.empty() ? std::string("ok") : validation_error_text(issues);
    };
    // The two records have different types, so each reader is wrapped in a lambda that issues_of
    // can take as a generic argument.
    auto month = [](PyQuery& q) { return HabitMonthQuery::read(q); };
    auto days = [](PyQuery& q) { return HabitDaysQuery::read(q); };
    // A query value is text, so the issue shows "1969" in quotes although the limit is a number.
    // The month, 3.0, is valid and adds nothing.
    EXPECT_EQ(issues_of("year=1969&month=3.0", month),
              R"({"detail":[{"type":"greater_than_equal","loc":["query","year"],"msg":"Input should be greater than or equal to 1970","input":"1969","ctx":{"ge":1970}}]})");
    Issues none;
    PyQuery q("year=2024&month=3.0", none);
    EXPECT_EQ(HabitMonthQuery::read(q).month, 3);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(issues_of("year=2024&month=abc", month),
              R"({"detail":[{"type":"int_parsing","loc":["query","month"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
    EXPECT_EQ(issues_of("year=2024&month=13", month),
              R"({"detail":[{"type":"less_than_equal","loc":["query","month"],"msg":"Input should be less than or equal to 12","input":"13","ctx":{"le":12}}]})");
    // With no surrounding object to show, a missing query parameter has the input null, where a
    // missing body member shows the body.
    EXPECT_EQ(issues_of("to=2024-01-01", days),
              R"({"detail":[{"type":"missing","loc":["query","from"],"msg":"Field required","input":null}]})");
}

}  // namespace
}  // namespace pagelark::services::habits
