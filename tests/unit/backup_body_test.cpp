/*
 * Checks how the query and body of a backup request turn into typed values, and which error text
 * comes out when they do not. Each test sends literal input through a small helper that reduces
 * the parsed value or the collected issues to one string, so success and failure compare the same
 * way. Readers do not throw for bad input here; they add to an issue list that the helper owns and
 * renders afterwards. Most expectations hold the whole error JSON, so they also fix the order of
 * issues, their locations and the echoed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/validation.hpp"
#include "core/py_fields.hpp"
#include "services/version_backups/backup_body.hpp"

namespace pagelark::services {
namespace {

// Flattens both outcomes of the parser to text: a date becomes "date time", an issue becomes
// "type: msg". The location passed in is a dummy, since neither form shows it.
std::string snap(std::string_view json) {
    auto r = parse_snap_at(parse_py_json(json).value, {PyValue("s")});
    if (auto* dt = std::get_if<db::DateTime>(&r)) {
        auto s = dt->to_string();
        // Index 10 is the separator just after the ten characters of YYYY-MM-DD; a space there
        // makes the result match the table.
        s[10] = ' ';
        return s;
    }
    const auto& i = std::get<Issue>(r);
    return i.type + ": " + i.msg;
}

TEST(BackupSnapAt, Forms) {
    struct Case {
        std::string_view json, expect;
    } cases[] = {
        {R"("2024-05-01T10:00:00+00:00")", "2024-05-01 10:00:00"},
        {R"("2024-05-01T10:00:00Z")", "2024-05-01 10:00:00"},
        {R"("2024-05-01 10:00:00.999")", "2024-05-01 10:00:00"},
        {R"("2024-05-01t10:00:00+0800")", "2024-05-01 10:00:00"},
        {R"("2024-05-01T10:00")", "2024-05-01 10:00:00"},
        {R"("2024-05-01")", "2024-05-01 00:00:00"},
        {"1714557600", "2024-05-01 10:00:00"},
        {"1714557600000", "2024-05-01 10:00:00"},
        {R"("1714557600")", "2024-05-01 10:00:00"},
        {"1.9999996", "1970-01-01 00:00:02"},
        {"-0.5", "1969-12-31 23:59:59"},
        {R"("2024-02-30")", "datetime_from_date_parsing: Input should be a valid datetime or date, day value is outside expected range"},
        {R"("2024-13-01")", "datetime_from_date_parsing: Input should be a valid datetime or date, month value is outside expected range of 1-12"},
        {R"("2024-05-01T24:00:00")", "datetime_from_date_parsing: Input should be a valid datetime or date, unexpected extra characters at the end of the input"},
        {R"("2024-05-01T10:30Z")", "datetime_from_date_parsing: Input should be a valid datetime or date, unexpected extra characters at the end of the input"},
        {R"("2024-5-1")", "datetime_from_date_parsing: Input should be a valid datetime or date, input is too short"},
        {R"("+2024-05-01")", "datetime_from_date_parsing: Input should be a valid datetime or date, invalid character in year"},
        {R"("2024/05/01")", "datetime_from_date_parsing: Input should be a valid datetime or date, invalid date separator, expected `-`"},
        {"1e30", "datetime_parsing: Input should be a valid datetime, dates after 9999 are not supported as unix timestamps"},
        {"-1000000000000000000000000000000", "datetime_parsing: Input should be a valid datetime, dates before 0000 are not supported as unix timestamps"},
        {"NaN", "datetime_parsing: Input should be a valid datetime, NaN values not permitted"},
        {"null", "datetime_type: Input should be a valid datetime"},
        {"true", "datetime_type: Input should be a valid datetime"},
        {"[]", "datetime_type: Input should be a valid datetime"},
    };
    // An offset is dropped, not applied: 10:00 at +0800 stays 10:00. Numbers are Unix time, in
    // seconds or milliseconds. The fraction is rounded to microseconds before it is cut, so
    // 1.9999996 becomes 2.000000 and gives second 2, while -0.5 falls back to 23:59:59 of the day
    // before.
    for (const auto& c : cases) EXPECT_EQ(snap(c.json), c.expect) << c.json;
}

// The body's issues, or "ok".
std::string body_error(std::string_view body) {
    std::vector<Issue> issues;
    auto doc = parse_py_json(body).value;
    PyFields in = PyFields::body(doc, issues);
    // The returned object is dropped; only what the read added to the issue list matters here.
    VersionBackupsIn::read(in);
    return issues.empty() ? "ok" : validation_error_text(issues);
}

TEST(BackupRefQuery, Issues) {
    auto text = [](std::string_view query) {
        std::vector<Issue> issues;
        PyQuery q(query, issues);
        auto ref = BackupRefQuery::read(q).ref;
        return issues.empty() ? ref : validation_error_text(issues);
    };
    // An absent ref is "missing" with a null input, while "ref=" is present but too short.
    EXPECT_EQ(text(""), R"({"detail":[{"type":"missing","loc":["query","ref"],"msg":"Field required","input":null}]})");
    EXPECT_EQ(text("ref="), R"({"detail":[{"type":"string_too_short","loc":["query","ref"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}]})");
    // A plus decodes to a space, and the query value is not trimmed.
    EXPECT_EQ(text("ref=+a+"), " a ");
    EXPECT_EQ(text("ref=a&ref=b"), "b");
    std::string cjk64;
    // Each of these characters takes three bytes in UTF-8, so 64 of them make 192 bytes. Accepting
    // them shows that the limit counts characters.
    for (int i = 0; i < 64; ++i) cjk64 += "中";
    EXPECT_EQ(text("ref=" + cjk64), cjk64);
    // 33 characters reach just far enough to tell string_too_long from string_too_short.
    EXPECT_EQ(text("ref=" + cjk64 + "x").substr(0, 33), R"({"detail":[{"type":"string_too_lo)");
}

TEST(BackupBody, IssuesOfAllEntries) {
    EXPECT_EQ(body_error(R"({"items":[]})"),
              R"({"detail":[{"type":"too_short","loc":["body","items"],"msg":"List should have at least 1 item after validation, not 0","input":[],"ctx":{"field_type":"List","min_length":1,"actual_length":0}}]})");
    EXPECT_EQ(body_error(R"({"x":1})"),
              R"({"detail":[{"type":"missing","loc":["body","items"],"msg":"Field required","input":{"x":1}}]})");
    std::string many = R"({"items":[)";
    for (int i = 0; i < 201; ++i) many += i ? ",1" : "1";
    many += "]}";
    EXPECT_NE(body_error(many).find(R"("type":"too_long","loc":["body","items"],"msg":"List should have at most 200 items after validation, not 201")"),
              std::string::npos);
    // Reading goes on after a bad entry: item 0 gives one issue, item 1 gives one for each of its
    // four fields in field order, and the valid item 2 adds none.
    EXPECT_EQ(body_error(R"({"items":[3,{"ref":"   ","title":null,"snap_at":"2024-02-30"},{"ref":"a","content":"c","snap_at":1}]})"),
              R"({"detail":[{"type":"model_attributes_type","loc":["body","items",0],"msg":"Input should be a valid dictionary or object to extract fields from","input":3},)"
              R"({"type":"value_error","loc":["body","items",1,"ref"],"msg":"Value error, ref 不能为空","input":"   ","ctx":{"error":{}}},)"
              R"({"type":"string_type","loc":["body","items",1,"title"],"msg":"Input should be a valid string","input":null},)"
              R"({"type":"missing","loc":["body","items",1,"content"],"msg":"Field required","input":{"ref":"   ","title":null,"snap_at":"2024-02-30"}},)"
              R"({"type":"datetime_from_date_parsing","loc":["body","items",1,"snap_at"],"msg":"Input should be a valid datetime or date, day value is outside expected range","input":"2024-02-30","ctx":{"error":"day value is outside expected range"}}]})");
    // The length of ref is counted before trimming.
    EXPECT_NE(body_error(R"({"items":[{"ref":" )" + std::string(64, 'r') + R"(","content":"","snap_at":1}]})")
                  .find("string_too_long"),
              std::string::npos);
    // Content may be empty but not absent, and a ref with outer spaces passes as long as something
    // is left after trimming.
    EXPECT_EQ(body_error(R"({"items":[{"ref":" a ","content":"","snap_at":"2024-05-01"}]})"), "ok");
}

}  // namespace
}  // namespace pagelark::services
