#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/time.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "services/community/datetime_parse.hpp"

namespace pagelark::services::community {
namespace {

// "<text> z" for a parse, "T:<message>" / "X:<message>" / "N" for failures.
std::string show(const PyValue& v) {
    auto r = parse_datetime_value(v);
    if (auto* p = std::get_if<ParsedDateTime>(&r)) return format_datetime(p->wall()) + (p->has_zone ? " z" : "");
    if (auto* e = std::get_if<TimestampError>(&r)) return "T:" + e->message;
    if (auto* e = std::get_if<TextError>(&r)) return "X:" + e->message;
    return "N";
}

TEST(DateTimeParse, TextsNumbersAndTheirFaults) {
    const std::string extra = "X:unexpected extra characters at the end of the input";
    struct Case {
        PyValue in;
        std::string want;
    } cases[] = {
        {"2024-05-01", "2024-05-01T00:00:00"},
        {"2024-05-01 10:30", "2024-05-01T10:30:00"},
        {"2024-05-01t10:30:15,25z", "2024-05-01T10:30:15 z"},
        {"2024-05-01T10:30:15+05:00", "2024-05-01T10:30:15 z"},
        {"2024-05-01T10:30:15+0500", "2024-05-01T10:30:15 z"},
        {"2024-05-01T10:30:15.", extra},
        {"2024-05-01T10:30:15+05", extra},
        {"2024-05-01T10:30Z", extra},
        {"2024-05-01T24:00:00", extra},
        {"2024-05-01T10:00:60", extra},
        {"2024-02-30", "X:day value is outside expected range"},
        {"2023-02-29", "X:day value is outside expected range"},
        {"2024-02-29", "2024-02-29T00:00:00"},
        {"2024-13-01", "X:month value is outside expected range of 1-12"},
        {"2024/05/01", "X:invalid date separator, expected `-`"},
        {"2024-0x-01", "X:invalid character in month"},
        {"24-05-01", "X:input is too short"},
        {"+2024-05-01", "X:invalid character in year"},
        {"", "X:input is too short"},
        {"abc", "X:input is too short"},
        {"+", "X:input is too short"},
        {"0", "1970-01-01T00:00:00 z"},
        {"12345", "1970-01-01T03:25:45 z"},
        {PyValue(0), "1970-01-01T00:00:00 z"},
        {PyValue(std::int64_t{1'700'000'000'000}), "2023-11-14T22:13:20 z"},
        {PyValue(1.9999996), "1970-01-01T00:00:02 z"},
        {PyValue(-0.5), "1969-12-31T23:59:59 z"},
        {PyValue(std::numeric_limits<double>::quiet_NaN()), "T:NaN values not permitted"},
        {PyValue::big("1000000000000000000000000000000"), "T:dates after 9999 are not supported as unix timestamps"},
        {PyValue::big("-1000000000000000000000000000000"), "T:dates before 0000 are not supported as unix timestamps"},
        {PyValue(nullptr), "N"},
        {PyValue(true), "N"},
        {PyValue::array(), "N"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(c.in), c.want) << py_json_dumps(c.in);
}

TEST(DateTimeParse, IssuesAndComparison) {
    PyValue text("2024-13-01");
    auto issue = datetime_field_issue("starts_at", text, parse_datetime_value(text));
    EXPECT_EQ(validation_error_text({issue}),
              R"({"detail":[{"type":"datetime_from_date_parsing","loc":["body","starts_at"],"msg":"Input should be a valid datetime or date, month value is outside expected range of 1-12","input":"2024-13-01","ctx":{"error":"month value is outside expected range of 1-12"}}]})");
    auto none = datetime_field_issue("ends_at", PyValue(nullptr), NotDateTime{});
    EXPECT_EQ(validation_error_text({none}),
              R"({"detail":[{"type":"datetime_type","loc":["body","ends_at"],"msg":"Input should be a valid datetime","input":null}]})");

    auto a = std::get<ParsedDateTime>(parse_datetime_value(PyValue("2024-05-01T10:00:00")));
    auto z = std::get<ParsedDateTime>(parse_datetime_value(PyValue("2024-05-02T10:00:00Z")));
    EXPECT_TRUE(compare_parsed_datetimes(a, a));
    EXPECT_THROW(compare_parsed_datetimes(a, z), AppError);
    auto b = std::get<ParsedDateTime>(parse_datetime_value(PyValue("2024-05-01T10:00:01")));
    EXPECT_TRUE(compare_parsed_datetimes(a, b));
    EXPECT_FALSE(compare_parsed_datetimes(b, a));
}

TEST(DateTimeParse, FieldIssuesCarryTheParsersMessage) {
    struct Case {
        PyValue in;
        std::string want;
    } cases[] = {
        {"2024-13-01",
         R"({"detail":[{"type":"datetime_from_date_parsing","loc":["body","starts_at"],)"
         R"("msg":"Input should be a valid datetime or date, month value is outside expected range of 1-12",)"
         R"("input":"2024-13-01","ctx":{"error":"month value is outside expected range of 1-12"}}]})"},
        {PyValue(std::numeric_limits<double>::quiet_NaN()),
         R"({"detail":[{"type":"datetime_parsing","loc":["body","starts_at"],)"
         R"("msg":"Input should be a valid datetime, NaN values not permitted","input":NaN,)"
         R"("ctx":{"error":"NaN values not permitted"}}]})"},
        {PyValue(true),
         R"({"detail":[{"type":"datetime_type","loc":["body","starts_at"],"msg":"Input should be a valid datetime",)"
         R"("input":true}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validation_error_text({datetime_field_issue("starts_at", c.in, parse_datetime_value(c.in))}), c.want);
}

}  // namespace
}  // namespace pagelark::services::community
